// Walking a tree on POSIX: each directory is a directory stream over a
// descriptor, and everything found in it is opened relative to that
// descriptor, so no path is ever put together and neither depth nor length
// is a limit. Links found while walking are never followed (O_NOFOLLOW,
// AT_SYMLINK_NOFOLLOW); only a name typed on the command line is.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/resolve_name.h"

namespace platform {

namespace {

DIR* stream_of(Handle directory) { return reinterpret_cast<DIR*>(directory); }

}  // namespace

int descriptor_of(Handle directory) { return dirfd(stream_of(directory)); }

namespace {

EntryKind entry_kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::regular_file;
    if (S_ISLNK(mode)) return EntryKind::symbolic_link;
    return EntryKind::other;
}

// A directory stream over an open descriptor, which it then owns. A
// directory of the kernel's own files is never walked: it is closed and
// told as kernel_file.
Status stream_directory(int fd, Handle* directory) {
    if (on_kernel_file_system(fd)) {
        close(fd);
        // No call failed: the host names no cause.
        errno = 0;
        return Status::kernel_file;
    }
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        return status_of_open_error(error);
    }
    *directory = reinterpret_cast<Handle>(stream);
    return Status::ok;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

namespace {

// Opens a name typed on the command line under the link rule of the
// one-file program (resolve_name.h), so that a link another user aimed is
// not followed here either; the directory the walk found is the caller's
// when asked for, else closed.
int open_named(const char* name, int flags, ResolvedName* found, bool keep_directory) {
    int fd = open_by_link_rule(name, flags, 0, found);
    // A name that ends at a directory ("data/", ".") is looked at as one.
    if (fd < 0 && errno == EISDIR && (flags & O_DIRECTORY) == 0) {
        fd = open_by_link_rule(name, flags | O_DIRECTORY, 0, found);
    }
    if (fd >= 0 && !keep_directory && found->directory_fd >= 0 && close(found->directory_fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Status look_up_named(const char* name, EntryKind* kind, FileIdentity* identity) {
    ResolvedName found;
    const int fd = open_named(name, O_PATH | O_CLOEXEC, &found, false);
    if (fd < 0) return status_of_open_error(errno);
    struct stat status;
    const bool known = fstat(fd, &status) == 0;
    if (close(fd) != 0 || !known) return Status::failed;
    *kind = entry_kind_of(status.st_mode);
    *identity = identity_of(status);
    return Status::ok;
}

Status open_named_directory(const char* name, Handle* directory) {
    ResolvedName found;
    const int fd = open_named(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &found, false);
    if (fd < 0) return status_of_open_error(errno);
    return stream_directory(fd, directory);
}

// A link is followed to the file it names, as the replacement of the
// one-file program follows it: the link stays, its target is rewritten, in
// the directory that holds the target.
Status open_named_file_directory(const char* name, Handle* directory, char* base,
                                 std::size_t base_size) {
    ResolvedName found;
    const int fd = open_named(name, O_PATH | O_CLOEXEC, &found, true);
    if (fd < 0) return status_of_open_error(errno);
    const bool closed = close(fd) == 0;
    // Reached through one of /proc's links to something with no name.
    if (found.directory_fd < 0) return Status::failed;
    const std::size_t length = std::strlen(found.base);
    const int listed = openat(found.directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    if (close(found.directory_fd) != 0 || !closed || length == 0 || length >= base_size) {
        if (listed >= 0) close(listed);
        return Status::failed;
    }
    if (listed < 0) return status_of_open_error(error);
    std::memcpy(base, found.base, length + 1);
    return stream_directory(listed, directory);
}

Status open_directory_in(Handle directory, const char* name, Handle* subdirectory,
                         FileIdentity* identity) {
    const int fd = openat(descriptor_of(directory), name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status_of_open_error(errno);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return Status::failed;
    }
    *identity = identity_of(status);
    return stream_directory(fd, subdirectory);
}

Status read_directory(Handle directory, DirectoryEntry* entry, bool* ended) {
    for (;;) {
        errno = 0;
        const struct dirent* found = readdir(stream_of(directory));
        if (found == nullptr) {
            if (errno != 0) return Status::failed;
            *ended = true;
            return Status::ok;
        }
        if (is_dot_or_dot_dot(found->d_name)) continue;
        const std::size_t length = std::strlen(found->d_name);
        if (length >= sizeof entry->name) return Status::failed;
        std::memcpy(entry->name, found->d_name, length + 1);
        switch (found->d_type) {
            case DT_DIR: entry->kind = EntryKind::directory; break;
            case DT_REG: entry->kind = EntryKind::regular_file; break;
            case DT_LNK: entry->kind = EntryKind::symbolic_link; break;
            case DT_UNKNOWN: {
                // Some file systems do not say; the entry itself does.
                const Status looked = look_up_entry(directory, entry->name, &entry->kind);
                if (looked != Status::ok) return looked;
                break;
            }
            default: entry->kind = EntryKind::other; break;
        }
        *ended = false;
        return Status::ok;
    }
}

void close_directory(Handle directory) { closedir(stream_of(directory)); }

Status look_up_entry(Handle directory, const char* name, EntryKind* kind) {
    struct stat status;
    if (fstatat(descriptor_of(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return status_of_open_error(errno);
    }
    *kind = entry_kind_of(status.st_mode);
    return Status::ok;
}

Status identify_entry(Handle directory, const char* name, FileIdentity* identity) {
    struct stat status;
    if (fstatat(descriptor_of(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return status_of_open_error(errno);
    }
    *identity = identity_of(status);
    return Status::ok;
}

Status open_file_in(Handle directory, const char* name, Handle* handle, HandleKind* kind) {
    // Non-blocking, so that a pipe put under the name meanwhile cannot hold
    // the walk; only a regular file is taken.
    const int fd = openat(descriptor_of(directory), name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return status_of_file_open_error(errno);
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return Status::changed;
    }
    if (!clear_nonblocking(fd)) {
        close(fd);
        return Status::failed;
    }
    const Status held = take_for_reading(fd, status);
    if (held != Status::ok) {
        close(fd);
        return held;
    }
    *handle = fd;
    *kind = kind_of(status);
    return Status::ok;
}

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

Status write_standard_output(const void* from, std::size_t size) {
    const char* at = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, at, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return Status::failed;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return Status::ok;
}

}  // namespace platform
