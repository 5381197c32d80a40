// The file services on POSIX. The share mode "others may read, nobody else
// may write" is met by advisory locks that every opener of this program
// takes: shared for reading, exclusive for writing, never waited for.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/resolve_name.h"

namespace platform {

HandleKind kind_of(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return HandleKind::disk_file;
    if (S_ISCHR(status.st_mode)) return HandleKind::character_device;
    return HandleKind::pipe;
}

FileIdentity identity_of(const struct stat& status) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                        status.st_mtim.tv_nsec;
    identity.status_changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                       status.st_ctim.tv_nsec;
    identity.disk_file = S_ISREG(status.st_mode);
    return identity;
}

Status lock_for(int fd, Access access) {
    const int operation = (access == Access::read ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (flock(fd, operation) == 0) return Status::ok;
    if (errno == EWOULDBLOCK) return Status::sharing_conflict;
    // A file system without locks still opens; there is then nobody to keep
    // with through locks. Any other failure (no lock records left, an I/O
    // error) leaves the file unshared, so it does not open.
    return lacks_call(errno) ? Status::ok : Status::failed;
}

bool clear_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int open_following_link_rule(const char* name, int flags, mode_t mode) {
    ResolvedName found;
    const int fd = open_by_link_rule(name, flags, mode, &found);
    if (fd >= 0 && found.directory_fd >= 0 && close(found.directory_fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Without waiting: a file under another program's lease is left alone at
// once rather than after the lease's break time. A named pipe is opened
// waiting for its writer, as a read does: opened without, it would take its
// writer's open and read as ended.
int open_for_reading(const char* qualified_name, struct stat* status) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    struct stat named;
    const bool pipe = stat(qualified_name, &named) == 0 && S_ISFIFO(named.st_mode);
    const int fd = open_following_link_rule(qualified_name, pipe ? flags : flags | O_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (fstat(fd, status) != 0) {
        close(fd);
        return -1;
    }
    // Reads wait as usual, on a terminal say.
    if (!clear_nonblocking(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The kernel's files are turned down here, at every open for reading, so
// that neither a run nor a dry run ever takes one for a file to rewrite. A
// network file system's client grants no lease of this kind.
Status take_for_reading(int fd, const struct stat& status) {
    const FileSystemTraits file_system = file_system_of(fd);
    if (file_system.kernel_state) {
        // No call failed: the host names no cause.
        errno = 0;
        return Status::kernel_file;
    }
    const Status locked = lock_for(fd, Access::read);
    if (locked != Status::ok || !S_ISREG(status.st_mode)) return locked;
    return file_system.network ? Status::ok : lease_for_reading(fd);
}

Status open_file(const char* qualified_name, Access access, Handle* handle,
                 HandleKind* kind) {
    struct stat status;
    int fd;
    if (access == Access::read) {
        fd = open_for_reading(qualified_name, &status);
        if (fd < 0) return status_of_file_open_error(errno);
    } else {
        // The file is opened without emptying it: "w" empties it only once
        // the lock is held, so a file held by another opener keeps its
        // content.
        // Without waiting on another program's lease, as a read.
        constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
        fd = open_following_link_rule(qualified_name, flags | O_NONBLOCK, 0666);
        // A pipe with no reader yet waits for one.
        if (fd < 0 && errno == ENXIO) fd = open_following_link_rule(qualified_name, flags, 0666);
        if (fd < 0) return status_of_file_open_error(errno);
        if (!clear_nonblocking(fd)) {
            close(fd);
            return Status::failed;
        }
        if (fstat(fd, &status) != 0) {
            close(fd);
            return Status::failed;
        }
    }
    // A directory never opens, and a disk is never reached through a file's
    // name: three lines over its first sectors would destroy it.
    if (S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode)) {
        close(fd);
        return Status::failed;
    }
    const Status held = access == Access::read ? take_for_reading(fd, status)
                                               : lock_for(fd, Access::write);
    if (held != Status::ok) {
        close(fd);
        return held;
    }
    if (access == Access::write && S_ISREG(status.st_mode) && status.st_size != 0 &&
        ftruncate(fd, 0) != 0) {
        close(fd);
        return Status::failed;
    }
    *handle = fd;
    *kind = kind_of(status);
    return Status::ok;
}

Status add_file_handles(int count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Status::failed;
    const rlim_t wanted = limit.rlim_cur + static_cast<rlim_t>(count);
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) return Status::failed;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? Status::ok : Status::failed;
}

Status set_file_position(Handle handle, std::int64_t distance, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::start ? SEEK_SET : SEEK_CUR;
    return lseek(static_cast<int>(handle), distance, whence) < 0 ? Status::failed : Status::ok;
}

Status read_file(Handle handle, void* into, std::size_t size, std::size_t* got) {
    // A read cut short by a signal is a failed read, not one to repeat.
    const ssize_t count = read(static_cast<int>(handle), into, size);
    if (count < 0) return Status::failed;
    *got = static_cast<std::size_t>(count);
    return Status::ok;
}

Status write_file(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    const ssize_t count = write(static_cast<int>(handle), from, size);
    if (count < 0) return Status::failed;
    *accepted = static_cast<std::size_t>(count);
    return Status::ok;
}

Status close_file(Handle handle) {
    // The descriptor is gone after close even when it reports an error, so it
    // is never closed twice. An interrupted close has still released it and
    // lost nothing on a local file; any other error (EIO, ENOSPC, EDQUOT on a
    // network file) means written data may not have reached the file.
    if (close(static_cast<int>(handle)) != 0 && errno != EINTR) return Status::failed;
    return Status::ok;
}

Status identify_file(Handle handle, FileIdentity* identity) {
    struct stat status;
    if (fstat(static_cast<int>(handle), &status) != 0) return Status::failed;
    *identity = identity_of(status);
    return Status::ok;
}

}  // namespace platform
