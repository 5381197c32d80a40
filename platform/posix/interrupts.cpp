// Holding interrupts while a stream operation runs: every signal whose default
// action ends the process and that can be caught, but the faults, which have
// their own handler. A file-size limit is ignored as a signal, so it reaches
// the program as a failed write (EFBIG) like any other.
// The handler is installed without SA_RESTART, so a read or an open that is
// waiting fails at once; otherwise it only notes the signal. When the
// outermost operation returns, or at once outside any operation, the signal
// takes its default effect: any temporary file of a replacement is removed
// and the signal is raised again with its default action.

#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// Signal handlers can reach only static storage.
volatile sig_atomic_t operation_depth = 0;
volatile sig_atomic_t held_signal = 0;

constexpr int interrupt_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1,
                                     SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                     SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

}  // namespace

bool sent_by_another_process(const siginfo_t* info) {
    return info->si_code <= 0 && info->si_pid != getpid();
}

void end_by(int signal_number) {
    remove_pending_temporaries();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

void take_as_interrupt(int signal_number) {
    if (operation_depth > 0) {
        if (held_signal == 0) held_signal = signal_number;
        return;
    }
    end_by(signal_number);
}

namespace {

// The program's own end (abort, which raises the signal and ends the
// process whatever its handler does) cannot wait: like a fault, it takes
// only the temporary file along.
bool brought_on_by_the_run(int signal_number, const siginfo_t* info) {
    return signal_number == SIGABRT && info->si_code <= 0 && info->si_pid == getpid();
}

void on_interrupt(int signal_number, siginfo_t* info, void*) {
    // Another program opened a leased file for writing: it may go on at
    // once, and the run, finding the lease gone, leaves the file alone.
    if (is_lease_break(signal_number, info)) {
        take_lease_break(info->si_fd);
        return;
    }
    if (brought_on_by_the_run(signal_number, info)) {
        end_by(signal_number);
        return;
    }
    take_as_interrupt(signal_number);
}

void hold_signal(int signal_number, const struct sigaction& action) {
    struct sigaction previous;
    // A signal the process was started to ignore stays ignored.
    if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
        sigaction(signal_number, &previous, nullptr);
    }
}

}  // namespace

void arrange_interrupts() {
    struct sigaction action = {};
    action.sa_sigaction = on_interrupt;
    // On the signal stack too, so a deep call cannot leave the handler
    // without room.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    for (int signal_number : interrupt_signals) hold_signal(signal_number, action);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        hold_signal(signal_number, action);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void hold_interrupts() { operation_depth = operation_depth + 1; }

bool interrupt_held() { return held_signal != 0; }

void release_interrupts() {
    operation_depth = operation_depth - 1;
    if (operation_depth == 0 && held_signal != 0) end_by(held_signal);
}

}  // namespace platform
