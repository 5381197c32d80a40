// Holding interrupts (SIGINT, SIGTERM, SIGHUP) while a stream operation runs.
// The handler is installed without SA_RESTART, so a read or an open that is
// waiting fails at once; otherwise it only notes the signal. When the
// outermost operation returns, or at once outside any operation, the signal
// takes its default effect: any temporary file of a replacement is removed
// and the signal is raised again with its default action.

#include <signal.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// Signal handlers can reach only static storage.
volatile sig_atomic_t operation_depth = 0;
volatile sig_atomic_t held_signal = 0;

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

void end_by(int signal_number) {
    remove_pending_temporary();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

void on_interrupt(int signal_number) {
    if (operation_depth > 0) {
        if (held_signal == 0) held_signal = signal_number;
        return;
    }
    end_by(signal_number);
}

}  // namespace

void arrange_interrupts() {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    action.sa_flags = static_cast<int>(SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (int signal_number : interrupt_signals) {
        struct sigaction previous;
        // A signal the process was started to ignore stays ignored.
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            sigaction(signal_number, &previous, nullptr);
        }
    }
}

void hold_interrupts() { operation_depth = operation_depth + 1; }

void release_interrupts() {
    operation_depth = operation_depth - 1;
    if (operation_depth == 0 && held_signal != 0) end_by(held_signal);
}

}  // namespace platform
