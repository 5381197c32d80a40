// Process start and end on POSIX. The argument vector arrives split, and is
// used as delivered. Interrupts keep their default effect, held back while a
// stream operation runs; a fault ends the process after one line on stderr.

#include <errno.h>
#include <fcntl.h>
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
// A fault signal that another process sent is no fault of the program's: it
// is an interrupt like any other.
void report_fault(int signal_number, siginfo_t* info, void*) {
    if (sent_by_another_process(info)) {
        take_as_interrupt(signal_number);
        return;
    }
    char line[fault_line_size];
    const std::size_t length =
        fault_line(line, "signal", static_cast<std::uint64_t>(signal_number),
                   reinterpret_cast<std::uintptr_t>(info->si_addr), "\n");
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
    end_by(signal_number);
}

// A program started with standard input, output or error closed would give
// that number to the first file it opens, and the fault line would then be
// written into the file. Each missing one is opened on /dev/null.
void keep_standard_handles_taken() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            // No /dev/null: the program does without the fault line rather
            // than risk the file.
            _exit(0);
        }
    }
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
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    static constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int signal_number : fault_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int run_process(int argument_count, char** arguments, Entry entry, EndOfRun end_of_run) {
    keep_standard_handles_taken();
    arrange_fault_reports();
    arrange_interrupts();
    // A normal end (a return from the entry, or exit) runs the end-of-run
    // handling; an end by a signal does not.
    atexit(end_of_run);
    return entry(argument_count, arguments);
}

}  // namespace platform
