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
    identity.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                       status.st_ctim.tv_nsec;
    identity.disk_file = S_ISREG(status.st_mode);
    return identity;
}

Status status_of_open_error(int error) {
    if (error == EACCES || error == EPERM || error == EROFS) return Status::missing_right;
    return error == EMFILE ? Status::too_many_open_files : Status::failed;
}

Status lock_for(int fd, Access access) {
    const int operation = (access == Access::read ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (flock(fd, operation) == 0) return Status::ok;
    if (errno == EWOULDBLOCK) return Status::sharing_conflict;
    // A file system without locks still opens; there is then nobody to share
    // with through locks. Any other failure (no lock records left, an I/O
    // error) leaves the file unshared, so it does not open.
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
        return Status::ok;
    }
    return Status::failed;
}

Status open_file(const char* qualified_name, Access access, Handle* handle,
                 HandleKind* kind) {
    // The file is opened without emptying it: "w" empties it only once the
    // lock is held, so a file held by another opener keeps its content.
    const int flags = access == Access::read ? O_RDONLY : (O_WRONLY | O_CREAT);
    const int fd = open(qualified_name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return status_of_open_error(errno);

    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        return Status::failed;
    }
    const Status locked = lock_for(fd, access);
    if (locked != Status::ok) {
        close(fd);
        return locked;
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
    const Status ready = before_write(static_cast<int>(handle), size);
    if (ready != Status::ok) return ready;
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
