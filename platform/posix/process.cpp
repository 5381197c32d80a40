// Process start and end on POSIX. The argument vector arrives split, and is
// used as delivered. Interrupts keep their default effect, held back while a
// stream operation runs; a fault ends the process after one line on stderr.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/fault_line.h"
#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// Only async-signal-safe calls: the line is put together on the stack and
// written at once, then the signal is raised again with its default action.
void report_fault(int signal_number, siginfo_t* info, void*) {
    char line[fault_line_size];
    const std::size_t length =
        fault_line(line, "signal", static_cast<std::uint64_t>(signal_number),
                   reinterpret_cast<std::uintptr_t>(info->si_addr), "\n");
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
    remove_pending_temporary();
    raise(signal_number);
}

// The fault handler's own stack, so that even a stack overflow is reported
// and leaves no temporary file. Static because the handler needs it when the
// ordinary stack is gone.
constexpr std::size_t signal_stack_size = 65536;
alignas(16) char signal_stack[signal_stack_size];

void arrange_fault_reports() {
    stack_t stack = {};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = report_fault;
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    static constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int signal_number : fault_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int run_process(int argument_count, char** arguments, Entry entry, EndOfRun end_of_run) {
    arrange_fault_reports();
    arrange_interrupts();
    // A normal end (a return from the entry, or exit) runs the end-of-run
    // handling; an end by a signal does not.
    atexit(end_of_run);
    return entry(argument_count, arguments);
}

}  // namespace platform
