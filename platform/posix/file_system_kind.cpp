// What the file system under a descriptor asks of the replacement.

#include <sys/vfs.h>

#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// The file systems' own numbers, as statfs reports them.
constexpr unsigned long nfs_magic = 0x6969;
constexpr unsigned long smb_magic = 0x517B;
constexpr unsigned long cifs_magic = 0xFF534D42;
constexpr unsigned long smb2_magic = 0xFE534D42;
constexpr unsigned long btrfs_magic = 0x9123683E;
constexpr unsigned long overlay_magic = 0x794C7630;
constexpr unsigned long proc_magic = 0x9FA0;

}  // namespace

FileSystemTraits file_system_of(int fd) {
    FileSystemTraits traits;
    // A host that cannot tell gets what a local disk would.
    struct statfs status;
    if (fstatfs(fd, &status) != 0) return traits;
    const auto magic = static_cast<unsigned long>(status.f_type) & 0xFFFFFFFFUL;
    // Their clients never replace a file they hold open: they rename it away
    // first, so the name is missing for a moment. Nor do they grant leases
    // of the local kind.
    traits.network = magic == nfs_magic || magic == smb_magic || magic == cifs_magic ||
                     magic == smb2_magic;
    // Its log keeps nothing of a file that is synced while it has no name.
    traits.syncs_unnamed_files_late = magic == btrfs_magic;
    // Its first open for writing copies a lower file up, which changes the
    // file's change time without anybody writing it.
    traits.copies_up = magic == overlay_magic;
    traits.proc = magic == proc_magic;
    return traits;
}

}  // namespace platform
