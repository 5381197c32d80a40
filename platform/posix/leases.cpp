// The share mode against other programs, where the kernel can hold it: a
// read lease on the read's descriptor. It cannot be taken while another
// program has the file open for writing or mapped for writing, and another
// program's open for writing, or its truncation, breaks it; the kernel then
// tells this process with SIGIO, whose handler lets the lease go at once
// (so the other program waits no longer than that), and the replacement,
// finding the lease gone at its next step, leaves the file alone.
// Whether a descriptor was leased is kept by the kernel itself: the signal
// it is set to deliver a break with, which stays set once the lease is gone.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include "platform/posix/posix_files.h"

namespace platform {

bool is_leased(int fd) { return fcntl(fd, F_GETSIG) == SIGIO; }

namespace {

// Why no lease was had, other than another writer: the user is not the
// file's owner and lacks the capability, or the file system has no leases.
bool lease_not_offered(int error) {
    return error == EACCES || error == EPERM || lacks_call(error);
}

}  // namespace

Status lease_for_reading(int fd) {
    if (fcntl(fd, F_SETSIG, SIGIO) != 0) return Status::ok;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Status::ok;
    const int error = errno;
    fcntl(fd, F_SETSIG, 0);
    // Another program has the file open for writing, or mapped for writing.
    if (error == EAGAIN || error == EBUSY) return Status::sharing_conflict;
    return lease_not_offered(error) ? Status::ok : Status::failed;
}

bool lease_still_held(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

// Async-signal-safe. Letting the lease go clears the descriptor's signal;
// it is set again, so that the descriptor still tells it was leased.
void release_lease(int fd) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    fcntl(fd, F_SETSIG, SIGIO);
}

namespace {

// The breaks the handler has taken, counted; global because the signal
// handler counts them.
volatile sig_atomic_t breaks_taken = 0;

}  // namespace

void take_lease_break(int fd) {
    breaks_taken = breaks_taken + 1;
    release_lease(fd);
}

int lease_breaks_taken() { return breaks_taken; }

// The kernel's word of a break carries the leased descriptor; a SIGIO of
// any other kind is an interrupt like the rest.
bool is_lease_break(int signal_number, const siginfo_t* info) {
    return signal_number == SIGIO && info->si_code == POLL_MSG && is_leased(info->si_fd);
}

}  // namespace platform
