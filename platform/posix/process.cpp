// Process start and end on POSIX. The argument vector arrives split, and is
// used as delivered. Interrupts keep their default action; a fault ends the
// process after one line on stderr.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

namespace {

// Writes `value` in hexadecimal behind "0x" into `out`; returns the length.
std::size_t format_hex(std::uintptr_t value, char* out) {
    char digits[2 * sizeof value];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    std::size_t length = 0;
    out[length++] = '0';
    out[length++] = 'x';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

std::size_t append(char* out, std::size_t length, const char* text) {
    while (*text != '\0') out[length++] = *text++;
    return length;
}

// Only async-signal-safe calls: the line is put together on the stack and
// written at once, then the signal is raised again with its default action.
void report_fault(int signal_number, siginfo_t* info, void*) {
    char line[96];
    std::size_t length = append(line, 0, "rewrite: fault: signal ");
    length += format_hex(static_cast<std::uintptr_t>(signal_number), line + length);
    length = append(line, length, " at address ");
    length += format_hex(reinterpret_cast<std::uintptr_t>(info->si_addr), line + length);
    line[length++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
    raise(signal_number);
}

void arrange_fault_reports() {
    struct sigaction action = {};
    action.sa_sigaction = report_fault;
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    static constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int signal_number : fault_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int run_process(int argument_count, char** arguments, Entry entry, EndOfRun end_of_run) {
    arrange_fault_reports();
    // A normal end (a return from the entry, or exit) runs the end-of-run
    // handling; an end by a signal does not.
    atexit(end_of_run);
    return entry(argument_count, arguments);
}

}  // namespace platform
