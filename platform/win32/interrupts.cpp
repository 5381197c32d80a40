// Holding Ctrl+C, Ctrl+Break and the console's close while a stream
// operation runs. The console calls its handler on a thread of its own: while
// an operation runs the handler notes the event and tells the console it was
// handled; when the outermost operation returns, or at once outside any
// operation, the event takes its usual effect, after any temporary file of a
// replacement is removed.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

volatile LONG operation_depth = 0;
volatile LONG held_event = 0;

// The exit status a console break gives a process.
constexpr UINT ended_by_break = 0xC000013A;

[[noreturn]] void end_by_break() {
    remove_pending_temporary();
    ExitProcess(ended_by_break);
}

BOOL WINAPI on_console_event(DWORD) {
    if (InterlockedCompareExchange(&operation_depth, 0, 0) > 0) {
        InterlockedExchange(&held_event, 1);
        // The operation may have returned meanwhile without seeing the event.
        if (InterlockedCompareExchange(&operation_depth, 0, 0) > 0) return TRUE;
    }
    remove_pending_temporary();
    return FALSE;
}

}  // namespace

void arrange_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void hold_interrupts() { InterlockedIncrement(&operation_depth); }

void release_interrupts() {
    if (InterlockedDecrement(&operation_depth) == 0 && InterlockedCompareExchange(&held_event, 0, 0) != 0) {
        end_by_break();
    }
}

}  // namespace platform
