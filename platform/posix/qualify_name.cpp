// Qualifying a name on POSIX: '/' is the separator, a backslash is an
// ordinary byte, and there are no drives. A relative name is put behind the
// current directory as it stands; nothing is resolved, so the result names
// the very file the name did.

#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// One '/' at the end, after a file name, is dropped: "notes.txt/" opens
// notes.txt. Behind another '/' it stays.
std::size_t length_without_final_separator(const char* name) {
    std::size_t length = std::strlen(name);
    if (length >= 2 && name[length - 1] == '/' && name[length - 2] != '/') --length;
    return length;
}

}  // namespace

Status qualify_name(const char* name, char* out, std::size_t out_size) {
    const std::size_t length = length_without_final_separator(name);
    std::size_t used = 0;
    if (name[0] != '/') {
        if (getcwd(out, out_size) == nullptr) return Status::failed;
        used = std::strlen(out);
        if (used == 0 || out[used - 1] != '/') {
            if (used + 1 >= out_size) return Status::failed;
            out[used++] = '/';
        }
    }
    if (used + length >= out_size) return Status::failed;
    std::memcpy(out + used, name, length);
    out[used + length] = '\0';
    return Status::ok;
}

}  // namespace platform
