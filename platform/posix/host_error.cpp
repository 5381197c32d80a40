// Sorting the host's error codes for the replacement's one rule
// (replacement_policy.h).

#include <errno.h>

#include "platform/posix/posix_files.h"

namespace platform {

HostError classify_error(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return HostError::missing_right;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
            return HostError::gone;
        default:
            return HostError::transient;
    }
}

}  // namespace platform
