// The host's cause of a failure on Windows: the thread's last error, which
// the host's own calls set on failure (an NTSTATUS is turned into it where
// it is read), and its words.

#include <windows.h>

#include <cstring>

#include "platform/error_cause.h"
#include "platform/platform.h"

namespace platform {

void clear_cause() { SetLastError(ERROR_SUCCESS); }

ErrorNumber last_cause() { return static_cast<ErrorNumber>(GetLastError()); }

void describe_error(ErrorNumber error, char* text, std::size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
    std::size_t kept = length < size ? length : 0;
    // The host ends its words with a full stop and a line end.
    while (kept > 0 && (text[kept - 1] == '\n' || text[kept - 1] == '\r' ||
                        text[kept - 1] == '.' || text[kept - 1] == ' ')) {
        --kept;
    }
    text[kept] = '\0';
}

}  // namespace platform
