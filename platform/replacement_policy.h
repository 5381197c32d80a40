// The one rule for a replacement that cannot be made: the file may be written
// in place only when what is missing is a right or a capability, which no
// retry would bring. Any other failure leaves the file exactly as it was.
// Each host sorts its own error codes into a Status (missing_right, changed,
// too_many_open_files, failed) at one place; the rule below takes it from
// there, the same on every host.
#pragma once

#include "platform/platform.h"

namespace platform {

// How one step of opening a replacement ended: on to the next step; the
// file written in place, by the rule; the file left alone after a failure;
// left alone because this user may not write the file at all, replaced or
// not; the file changed under the run; out of handles, the open worth one
// more try once more handles are granted.
enum class StepEnd { done, in_place, leave_alone, not_writable, changed, out_of_handles };

// The rule, for a step that failed with `failure`.
StepEnd after_failure(Status failure);

// What the open of a replacement reports for a step that ended so; one that
// would go on in place has found no way to, and fails.
Status status_of(StepEnd end);

}  // namespace platform
