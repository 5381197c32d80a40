// Worker processes on POSIX: a fork without an exec, so the copy goes on with
// the caller's memory and held interrupts, and a pipe from each copy to its
// parent. The parent's end of each pipe is closed in the copies made after
// it, so a pipe ends when its own worker does.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

int descriptor(Handle handle) { return static_cast<int>(handle); }

// The signal a worker gets when its parent ends, and the one the parent
// sends to stop it: both are held as interrupts and stop the worker once its
// files in flight are done.
constexpr int stop_signal = SIGTERM;

}  // namespace

Status start_worker(Worker* worker, bool* in_worker, ParentPipes* pipes) {
    *in_worker = false;
    int ends[2];
    int answers[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return Status::failed;
    // The answers go through a socket, whose sends can be told not to raise
    // SIGPIPE when the worker is gone.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0) {
        close(ends[0]);
        close(ends[1]);
        return Status::failed;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        for (int fd : {ends[0], ends[1], answers[0], answers[1]}) close(fd);
        return Status::failed;
    }
    if (child == 0) {
        close(ends[0]);
        close(answers[1]);
        // A parent that is gone reads no reports: the worker stops rather
        // than go on unattended. It may have ended before the request.
        prctl(PR_SET_PDEATHSIG, stop_signal);
        if (getppid() != parent) raise(stop_signal);
        *in_worker = true;
        pipes->to_parent = ends[1];
        pipes->from_parent = answers[0];
        return Status::ok;
    }
    close(ends[1]);
    close(answers[0]);
    worker->process = child;
    worker->reports = ends[0];
    worker->answers = answers[1];
    return Status::ok;
}

namespace {

// Puts all `size` bytes to `fd` by `put` (a write, or a send), however many
// calls that takes; an interrupt does not cut it short.
Status put_all(int fd, const void* from, std::size_t size,
               ssize_t (*put)(int fd, const char* bytes, std::size_t size)) {
    const char* bytes = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t taken = put(fd, bytes, size);
        if (taken < 0) {
            if (errno == EINTR) continue;
            return Status::failed;
        }
        bytes += taken;
        size -= static_cast<std::size_t>(taken);
    }
    return Status::ok;
}

ssize_t write_bytes(int fd, const char* bytes, std::size_t size) { return write(fd, bytes, size); }

// A send to a worker that is gone fails and raises no SIGPIPE.
ssize_t send_bytes(int fd, const char* bytes, std::size_t size) {
    return send(fd, bytes, size, MSG_NOSIGNAL);
}

}  // namespace

Status write_to_pipe(Handle pipe, const void* from, std::size_t size) {
    return put_all(descriptor(pipe), from, size, write_bytes);
}

void wait_for_pipes(const Handle* pipes, bool* ready, std::size_t count, int milliseconds) {
    constexpr std::size_t most_at_once = 1024;
    if (count > most_at_once) count = most_at_once;
    struct pollfd watched[most_at_once];
    for (std::size_t i = 0; i < count; ++i) {
        watched[i].fd = descriptor(pipes[i]);
        watched[i].events = POLLIN;
        watched[i].revents = 0;
        ready[i] = false;
    }
    // An interrupt ends the wait early (EINTR): the caller asks for it.
    if (poll(watched, count, milliseconds) <= 0) return;
    for (std::size_t i = 0; i < count; ++i) ready[i] = watched[i].revents != 0;
}

Status read_pipe(Handle pipe, void* into, std::size_t size, std::size_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t read_now = read(descriptor(pipe), into, size);
        if (read_now >= 0) {
            *got = static_cast<std::size_t>(read_now);
            return Status::ok;
        }
        if (errno != EINTR) return Status::failed;
    }
}

void close_pipe(Handle pipe) { close(descriptor(pipe)); }

Status answer_worker(const Worker& worker, const void* from, std::size_t size) {
    return put_all(descriptor(worker.answers), from, size, send_bytes);
}

void ask_worker_to_stop(const Worker& worker) {
    kill(static_cast<pid_t>(worker.process), stop_signal);
}

bool wait_for_worker(const Worker& worker, int* exit_status, int* signal_number) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(worker.process), &status, 0) < 0) {
        if (errno != EINTR) {
            *signal_number = 0;
            return false;
        }
    }
    if (WIFEXITED(status)) {
        *exit_status = WEXITSTATUS(status);
        return true;
    }
    *signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
}

Status identify_entry_with_links(Handle directory, const char* name, FileIdentity* identity,
                                 std::uint64_t* links) {
    struct stat status;
    if (fstatat(descriptor_of(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return status_of_open_error(errno);
    }
    *identity = identity_of(status);
    *links = status.st_nlink;
    return Status::ok;
}

}  // namespace platform
