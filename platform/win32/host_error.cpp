// Sorting Windows error codes into the Status the replacement's one rule
// takes (replacement_policy.h): only a right or a capability that is not
// there lets a file be written in place; a full disk, an I/O error, a name
// too long or any code nobody expected leaves it alone.

#include <windows.h>

#include "platform/win32/win32_files.h"

namespace platform {

Status status_of_error(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
        case ERROR_NOT_SUPPORTED:  // the file system has no such service
        case ERROR_INVALID_FUNCTION:
        case ERROR_INVALID_OWNER:  // an owner this user may not give
        case ERROR_INVALID_PRIMARY_GROUP:
            return Status::missing_right;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Status::changed;
        default:
            return Status::failed;
    }
}

}  // namespace platform
