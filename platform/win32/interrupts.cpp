// Holding Ctrl+C, Ctrl+Break, the console's close, a log-off and a shutdown
// while a stream operation runs. The console calls its handler on a thread of its own: while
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

// The console's close, a log-off and a shutdown end the process as soon as
// the handler returns, whatever it answers: the handler waits there until the
// operation under way is done, whose end then ends the process in its turn.
// The host allows a few seconds for this, far more than any step takes.
constexpr DWORD wait_step_ms = 10;

bool ends_when_handled(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_console_event(DWORD event) {
    if (ends_when_handled(event)) {
        InterlockedExchange(&held_event, 1);
        while (InterlockedCompareExchange(&operation_depth, 0, 0) > 0) Sleep(wait_step_ms);
        end_by_break();
    }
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

bool interrupt_held() { return InterlockedCompareExchange(&held_event, 0, 0) != 0; }

void release_interrupts() {
    if (InterlockedDecrement(&operation_depth) == 0 && InterlockedCompareExchange(&held_event, 0, 0) != 0) {
        end_by_break();
    }
}

}  // namespace platform
