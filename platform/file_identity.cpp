#include "platform/platform.h"

namespace platform {

bool same_file(const FileIdentity& one, const FileIdentity& other) {
    return one.volume == other.volume && one.index == other.index &&
           one.index_high == other.index_high;
}

bool same_file_unchanged(const FileIdentity& then, const FileIdentity& now) {
    if (!same_file(then, now)) return false;
    if (then.disk_file != now.disk_file) return false;
    // A pipe or a device changes its times with every byte that passes; only
    // a disk file's size and times say that it is still what was read.
    if (!then.disk_file) return true;
    return then.size == now.size && then.modified == now.modified && then.status_changed == now.status_changed;
}

}  // namespace platform
