// Sorting the host's error numbers into the Status the replacement's one
// rule takes (replacement_policy.h), and the open's narrower sort of them.

#include <errno.h>

#include "platform/posix/posix_files.h"

namespace platform {

bool lacks_feature(int error) {
#if EOPNOTSUPP != ENOTSUP
    if (error == EOPNOTSUPP) return true;
#endif
    return error == ENOTSUP;
}

bool lacks_call(int error) { return lacks_feature(error) || error == ENOSYS || error == EINVAL; }

Status status_of_error(int error) {
    switch (error) {
        case EMFILE:
            return Status::too_many_open_files;
        case EACCES:
        case EPERM:
        case EROFS:
            return Status::missing_right;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
            return Status::changed;
        default:
            // A file system without the feature a step needs: a capability
            // missing, which no retry brings.
            return lacks_feature(error) ? Status::missing_right : Status::failed;
    }
}

// An open outside a replacement has no file read before that could be gone,
// and a feature the file system lacks is no right this user misses: both
// are plain failures there.
Status status_of_open_error(int error) {
    const Status status = status_of_error(error);
    return status == Status::changed || lacks_feature(error) ? Status::failed : status;
}

// The open of a file for its content: another program's lease, which an
// open that does not wait meets as EWOULDBLOCK, or a busy file, is another
// program holding it.
Status status_of_file_open_error(int error) {
    switch (error) {
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EBUSY:
            return Status::sharing_conflict;
        default:
            break;
    }
    return status_of_open_error(error);
}

}  // namespace platform
