#include "platform/replacement_policy.h"

namespace platform {

AfterFailure after_failed_step(HostError error) {
    // Writing in place trades the replacement's safety for the file's
    // rewrite. It is worth it only when the replacement can never be had;
    // after a failure that may pass, or on a file that moved, the run ends
    // with the file untouched.
    return error == HostError::missing_right ? AfterFailure::write_in_place
                                             : AfterFailure::leave_alone;
}

}  // namespace platform
