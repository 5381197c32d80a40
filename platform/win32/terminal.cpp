// The console standard error goes to, for a progress line that fits it.

#include <windows.h>

#include "platform/platform.h"

namespace platform {

int standard_error_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
