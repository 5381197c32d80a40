// Sorting Windows error codes into a Status: for the replacement's one rule
// (replacement_policy.h), where only a right or a capability that is not
// there lets a file be written in place, and a full disk, an I/O error, a
// name too long or any code nobody expected leaves it alone; and for an
// open outside a replacement.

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

// An open outside a replacement has no file read before that could be gone:
// another opener's share mode is a sharing conflict, a denied access the
// one right missing, and anything else a plain failure.
Status status_of_open_error(DWORD error) {
    switch (error) {
        case ERROR_TOO_MANY_OPEN_FILES:
            return Status::too_many_open_files;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Status::sharing_conflict;
        case ERROR_ACCESS_DENIED:
            return Status::missing_right;
        default:
            return Status::failed;
    }
}

}  // namespace platform
