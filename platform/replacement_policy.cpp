#include "platform/replacement_policy.h"

namespace platform {

StepEnd after_failure(Status failure) {
    // Writing in place trades the replacement's safety for the file's
    // rewrite. It is worth it only when the replacement can never be had;
    // after a failure that may pass, or on a file that moved, the run ends
    // with the file untouched.
    switch (failure) {
        case Status::missing_right: return StepEnd::in_place;
        case Status::changed: return StepEnd::changed;
        case Status::too_many_open_files: return StepEnd::out_of_handles;
        default: return StepEnd::leave_alone;
    }
}

Status status_of(StepEnd end) {
    switch (end) {
        case StepEnd::done: return Status::ok;
        case StepEnd::changed: return Status::changed;
        case StepEnd::out_of_handles: return Status::too_many_open_files;
        case StepEnd::not_writable: return Status::missing_right;
        case StepEnd::in_place:
        case StepEnd::leave_alone: break;
    }
    return Status::failed;
}

}  // namespace platform
