// The one rule for a replacement that cannot be made: the file may be written
// in place only when what is missing is a right or a capability, which no
// retry would bring. Any other failure leaves the file exactly as it was.
// Each host sorts its own error codes into these kinds.
#pragma once

namespace platform {

enum class HostError {
    missing_right,  // a right or capability the replacement needs is not there
    transient,      // anything else: no room, an I/O error, no memory, a name
                    // too long, an error nobody expected
    gone,           // the file or its directory is no longer what was read
};

enum class AfterFailure { write_in_place, leave_alone };

AfterFailure after_failed_step(HostError error);

}  // namespace platform
