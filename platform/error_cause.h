// Internal to the hosts: the host's own record of why its last call failed
// (errno, or the thread's last error), for the calls that hand the cause
// back with their status (error_numbers.cpp).
#pragma once

#include "platform/platform.h"

namespace platform {

// Starts a call: no cause yet.
void clear_cause();
// The cause of the failure the last call met; 0 when none was named.
ErrorNumber last_cause();

}  // namespace platform
