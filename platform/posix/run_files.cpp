// The files a run keeps of its own on Linux: its journal, a file of the
// user's alone that no link leads to, and the lock that keeps a second run
// off the tree it works on.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

int descriptor(Handle handle) { return static_cast<int>(handle); }

// The directory that holds `name`, for the sync that makes a new name last.
int open_directory_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slash == name) return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char directory[4096];
    const std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(directory, name, length);
    directory[length] = '\0';
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool same_file(const struct stat& one, const FileIdentity& other) {
    return static_cast<std::uint64_t>(one.st_dev) == other.volume &&
           static_cast<std::uint64_t>(one.st_ino) == other.index;
}

}  // namespace

namespace {

// Opens the file `name` names in its directory, the directory reached under
// the link rule (another user's link on the way leads nowhere) and the file
// itself never through a link; `directory` is left open for the caller.
int open_in_own_directory(const char* name, int flags, mode_t mode, int* directory) {
    const char* slash = std::strrchr(name, '/');
    char path[4096];
    const char* base = name;
    if (slash == nullptr) {
        std::snprintf(path, sizeof path, ".");
    } else {
        const std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
        if (length >= sizeof path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(path, name, length);
        path[length] = '\0';
        base = slash + 1;
    }
    *directory = open_following_link_rule(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (*directory < 0) return -1;
    const int fd = openat(*directory, base, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        close(*directory);
        *directory = -1;
        errno = error;
    }
    return fd;
}

}  // namespace

Status create_private_file(const char* name, Handle* handle) {
    int directory = -1;
    const int fd = open_in_own_directory(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600, &directory);
    if (fd < 0) return errno == EEXIST ? Status::changed : status_of_open_error(errno);
    // A umask or a default ACL may not narrow what was asked, but may widen
    // nothing either: the mode is set outright. The directory's sync makes
    // the new name last.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        const char* slash = std::strrchr(name, '/');
        unlinkat(directory, slash != nullptr ? slash + 1 : name, 0);
        close(directory);
        return Status::failed;
    }
    fsync(directory);
    close(directory);
    *handle = fd;
    return Status::ok;
}

Status open_private_file(const char* name, Handle* handle) {
    int directory = -1;
    const int fd = open_in_own_directory(name, O_RDWR | O_APPEND, 0, &directory);
    if (fd < 0) return status_of_open_error(errno);
    close(directory);
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        return Status::missing_right;
    }
    *handle = fd;
    return Status::ok;
}

Status sync_file(Handle handle) {
    return fdatasync(descriptor(handle)) == 0 ? Status::ok : Status::failed;
}

Status truncate_file(Handle handle, std::uint64_t size) {
    return ftruncate(descriptor(handle), static_cast<off_t>(size)) == 0 ? Status::ok
                                                                        : Status::failed;
}

namespace {

// The process that holds a lock on the file, from the kernel's list of
// locks; 0 when none is listed.
long lock_holder(const struct stat& locked) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    char line[256];
    long pid = 0;
    while (pid == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16];
        long line_pid = 0;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %*s %ld %x:%x:%llu", kind, &line_pid,
                        &major_number, &minor_number, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == locked.st_ino &&
            major_number == major(locked.st_dev) && minor_number == minor(locked.st_dev) &&
            line_pid != getpid()) {
            pid = line_pid;
        }
    }
    std::fclose(locks);
    return pid;
}

// A holder on its way out: gone already (its workers, which hold the lock
// through the descriptor they inherit, closing), a zombie, or with a kill
// pending. Its lock is about to go.
bool holder_ending(long pid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%ld/status", pid);
    FILE* status = std::fopen(name, "re");
    if (status == nullptr) return true;
    char line[256];
    bool ending = false;
    constexpr unsigned long long kill_bit = 1ULL << (SIGKILL - 1);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        char state = 0;
        unsigned long long pending = 0;
        if (std::sscanf(line, "State: %c", &state) == 1 && (state == 'Z' || state == 'X')) {
            ending = true;
        }
        if ((std::sscanf(line, "ShdPnd: %llx", &pending) == 1 ||
             std::sscanf(line, "SigPnd: %llx", &pending) == 1) &&
            (pending & kill_bit) != 0) {
            ending = true;
        }
    }
    std::fclose(status);
    return ending;
}

void tell_holder(long pid, const char* name, char* holder, std::size_t holder_size) {
    char command[160] = {};
    if (pid != 0) {
        char file[64];
        std::snprintf(file, sizeof file, "/proc/%ld/cmdline", pid);
        const int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t got = read(fd, command, sizeof command - 1);
            close(fd);
            for (ssize_t i = 0; i + 1 < got; ++i) {
                if (command[i] == '\0') command[i] = ' ';
            }
        }
    }
    if (pid != 0) {
        std::snprintf(holder, holder_size, "%s: process %ld (%s)", name, pid,
                      command[0] != '\0' ? command : "rewrite-tree");
    } else {
        std::snprintf(holder, holder_size, "%s: another run of rewrite-tree", name);
    }
}

// One directory to lock, and how.
struct DirectoryLock {
    int fd;
    dev_t device;
    ino_t inode;
    bool exclusive;
    const char* name;  // the typed name it was reached from
};

constexpr std::size_t most_locks = 4096;
// Directories above this many levels are not looked at.
constexpr int most_levels = 4096;

bool add_lock(DirectoryLock* locks, std::size_t* count, int fd, bool exclusive, const char* name) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return false;
    }
    for (std::size_t i = 0; i < *count; ++i) {
        if (locks[i].device == status.st_dev && locks[i].inode == status.st_ino) {
            locks[i].exclusive = locks[i].exclusive || exclusive;
            close(fd);
            return true;  // met before: the directories above it are in too
        }
    }
    if (*count == most_locks) {
        close(fd);
        return false;
    }
    locks[(*count)++] = {fd, status.st_dev, status.st_ino, exclusive, name};
    return true;
}

// The directory a name leads to, or the one holding the file it leads to,
// and every directory above it.
void gather_locks(const char* name, DirectoryLock* locks, std::size_t* count) {
    struct stat status;
    if (stat(name, &status) != 0) return;
    const bool directory = S_ISDIR(status.st_mode);
    int fd = directory ? open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : open_directory_of(name);
    if (fd < 0) return;
    const std::size_t before = *count;
    if (!add_lock(locks, count, fd, directory, name)) return;
    if (*count == before) return;
    fd = locks[*count - 1].fd;
    for (int level = 0; level < most_levels; ++level) {
        const int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (above < 0) return;
        struct stat here;
        struct stat there;
        if (fstat(fd, &here) != 0 || fstat(above, &there) != 0 ||
            same_inode(here, there)) {
            close(above);
            return;
        }
        const std::size_t had = *count;
        if (!add_lock(locks, count, above, false, name) || *count == had) return;
        fd = above;
    }
}

// How long a lock whose holder is ending is waited for.
constexpr int ending_wait_milliseconds = 10000;

Status take_lock(const DirectoryLock& lock, char* holder, std::size_t holder_size) {
    const int how = (lock.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (int waited = 0;; waited += 10) {
        if (flock(lock.fd, how) == 0) return Status::ok;
        // A file system without such locks, or one that carries them to a
        // server only for descriptors open for writing: no lock to take.
        if (errno != EWOULDBLOCK) return Status::ok;
        struct stat status;
        const long pid = fstat(lock.fd, &status) == 0 ? lock_holder(status) : 0;
        if (waited >= ending_wait_milliseconds || (pid != 0 && !holder_ending(pid))) {
            tell_holder(pid, lock.name, holder, holder_size);
            return Status::sharing_conflict;
        }
        usleep(10000);
    }
}

}  // namespace

// The descriptors stay open, and the locks with them, until the process
// ends; its workers hold them too, through the descriptors they inherit.
Status lock_trees(const char* const* names, std::size_t count, char* holder,
                  std::size_t holder_size) {
    static DirectoryLock locks[most_locks];  // static: large, and taken once
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count; ++i) gather_locks(names[i], locks, &taken);
    for (std::size_t i = 0; i < taken; ++i) {
        const Status locked = take_lock(locks[i], holder, holder_size);
        if (locked != Status::ok) return locked;
    }
    return Status::ok;
}

Status is_inside_directory(const char* name, const FileIdentity& root, bool* inside) {
    *inside = false;
    int fd = open_directory_of(name);
    if (fd < 0) return status_of_open_error(errno);
    for (int level = 0; level < most_levels; ++level) {
        struct stat here;
        if (fstat(fd, &here) != 0) break;
        if (same_file(here, root)) {
            *inside = true;
            break;
        }
        const int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (above < 0) break;
        struct stat there;
        const bool at_top = fstat(above, &there) != 0 ||
                            same_inode(there, here);
        close(fd);
        fd = above;
        if (at_top) break;
    }
    close(fd);
    return Status::ok;
}

Status remove_entry_if(Handle directory, const char* name, const FileIdentity& expected) {
    struct stat status;
    const int fd = descriptor_of(directory);
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return status_of_open_error(errno);
    if (!S_ISREG(status.st_mode) || !same_file(status, expected)) return Status::changed;
    return unlinkat(fd, name, 0) == 0 ? Status::ok : status_of_open_error(errno);
}

Status current_directory(char* out, std::size_t out_size) {
    return getcwd(out, out_size) != nullptr ? Status::ok : Status::failed;
}

Status change_directory(const char* name) {
    return chdir(name) == 0 ? Status::ok : status_of_open_error(errno);
}

}  // namespace platform
