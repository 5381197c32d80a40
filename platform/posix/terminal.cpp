// The terminal standard error goes to, for a progress line that fits it.

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

int standard_error_columns() {
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace platform
