// The walk of a name under the link rule. Each component is opened as a path
// only and without following it, relative to the directory reached so far;
// a symbolic link's text then goes in front of the rest of the name, and the
// walk goes on through it. Whether a link whose owner is neither root nor
// this user may be followed is known only once its text has been walked:
// the walk notes where that text ends, and the object reached there must
// belong to the link's owner. /proc's own links, which nobody but the kernel
// makes, are followed by the kernel: they lead to what a process holds open,
// which may have no name at all.

#include "platform/posix/resolve_name.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/posix/posix_files.h"

namespace platform {

namespace {

constexpr int links_followed_at_most = 40;
constexpr std::size_t name_room = PATH_MAX;

// What the object at the end of a link's text must be: its owner's, or, for
// one of /proc's links followed by its text, the very object the kernel
// finds.
struct LinkCheck {
    std::size_t text_end;  // where the link's text ends in Walk::rest
    bool by_owner;
    uid_t owner;
    dev_t device;
    ino_t inode;
};

// The walk's scratch: the rest of the name, kept at the end of `rest` so that
// a link's text can go in front of it, a link's text as read, and the checks
// still to be made. It is static rather than on the stack, so the program's
// write path runs on a small stack; one walk runs at a time, and no signal
// handler walks.
struct Walk {
    char rest[name_room];
    std::size_t at;  // the rest is rest[at, name_room)
    char text[name_room];
    LinkCheck checks[links_followed_at_most];
    int check_count;
    int links_followed;
    int directory;  // the directory reached so far, opened as a path only
};

Walk walk;

int fail(int error) {
    errno = error;
    return -1;
}

void close_keeping_errno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

bool at_end() { return walk.at == name_room; }

void skip_separators() {
    while (!at_end() && walk.rest[walk.at] == '/') ++walk.at;
}

// A failed close, even of a descriptor that holds nothing but a place, is a
// failure like any other: the walk ends and the file is left alone.
bool move_to(int directory) {
    if (directory < 0) return false;
    const int left = walk.directory;
    walk.directory = directory;
    return close(left) == 0;
}

bool move_to_root() { return move_to(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

bool trusted_owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

bool on_proc(int directory) {
    struct statfs file_system;
    return fstatfs(directory, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

bool check_holds(const LinkCheck& check, const struct stat& reached) {
    if (check.by_owner) return reached.st_uid == check.owner;
    return reached.st_dev == check.device && reached.st_ino == check.inode;
}

bool check_due() {
    return walk.check_count > 0 && walk.checks[walk.check_count - 1].text_end <= walk.at;
}

// Makes the checks of every link whose text the walk has now passed, against
// what it reached there.
bool due_checks_hold(const struct stat& reached) {
    while (check_due()) {
        if (!check_holds(walk.checks[--walk.check_count], reached)) return false;
    }
    return true;
}

bool due_checks_hold_here() {
    if (!check_due()) return true;
    struct stat reached;
    return fstat(walk.directory, &reached) == 0 && due_checks_hold(reached);
}

void add_check(const LinkCheck& check) { walk.checks[walk.check_count++] = check; }

// Puts the `length` bytes of walk.text in front of the rest of the name,
// which begins with a separator or is empty; the link's own component is
// gone.
bool splice_text(std::size_t length) {
    if (length > walk.at) {
        errno = ENAMETOOLONG;
        return false;
    }
    walk.at -= length;
    std::memcpy(walk.rest + walk.at, walk.text, length);
    if (walk.text[0] == '/') return move_to_root();
    return true;
}

bool read_text(int link, std::size_t* length) {
    const ssize_t got = readlinkat(link, "", walk.text, sizeof walk.text);
    if (got <= 0) return false;
    if (static_cast<std::size_t>(got) == sizeof walk.text) {
        errno = ENAMETOOLONG;
        return false;
    }
    *length = static_cast<std::size_t>(got);
    return true;
}

// Where the walk of a name stands after one component: on to the next,
// at its file (with or without the directory that holds it), or failed.
enum class Resolution { go_on, opened, opened_without_directory, failed };

// The object opened must be the one the walk looked at; another one under
// the name by now fails with ESTALE, so that the walk is made again.
bool is_object_looked_at(int fd, const struct stat& looked) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) return false;
    if (same_inode(opened, looked)) return true;
    errno = ESTALE;
    return false;
}

// Opens `component` with `flags` once the checks due hold for what the walk
// looked at, and it must then be that very object.
bool open_as_looked_at(const struct stat& looked, const char* component, int flags, mode_t mode,
                       int* fd) {
    if (!due_checks_hold(looked)) {
        errno = EACCES;
        return false;
    }
    *fd = openat(walk.directory, component, flags, mode);
    if (*fd < 0) return false;
    if (!is_object_looked_at(*fd, looked)) {
        close_keeping_errno(*fd);
        return false;
    }
    return true;
}

// Opens what one of /proc's links leads to, through the kernel, as the name's
// end: it has no directory.
Resolution open_through_kernel(const char* component, const struct stat& target, int flags,
                               int* fd) {
    return open_as_looked_at(target, component, flags | O_CLOEXEC, 0, fd)
               ? Resolution::opened_without_directory
               : Resolution::failed;
}

// One of /proc's links: the kernel made it and knows what it leads to. On the
// way, the walk goes on from the directory the kernel finds. At the end, a
// file that has a name is reached by that name, so its directory is known,
// and must be the object the kernel finds; one without a name is opened
// through the kernel.
Resolution follow_proc_link(int link, const struct stat& status, const char* component,
                            int flags, int* fd) {
    const int target_fd = openat(walk.directory, component, O_PATH | O_CLOEXEC);
    struct stat target;
    if (target_fd < 0) return Resolution::failed;
    if (fstat(target_fd, &target) != 0) {
        close_keeping_errno(target_fd);
        return Resolution::failed;
    }
    if (!trusted_owner(status.st_uid) && status.st_uid != target.st_uid) {
        close(target_fd);
        errno = EACCES;
        return Resolution::failed;
    }
    if (!at_end()) {
        if (!S_ISDIR(target.st_mode)) {
            close(target_fd);
            errno = ENOTDIR;
            return Resolution::failed;
        }
        return move_to(target_fd) ? Resolution::go_on : Resolution::failed;
    }
    std::size_t length = 0;
    const bool named = read_text(link, &length) && walk.text[0] == '/' && target.st_nlink > 0;
    if (close(target_fd) != 0) return Resolution::failed;
    if (!named) return open_through_kernel(component, target, flags, fd);
    add_check(LinkCheck{walk.at, false, 0, target.st_dev, target.st_ino});
    return splice_text(length) ? Resolution::go_on : Resolution::failed;
}

// Goes on through a link, or refuses it. The walk stands just past the
// link's component.
Resolution follow_link(int link, const struct stat& status, const char* component, int flags,
                       int* fd) {
    if (++walk.links_followed > links_followed_at_most) {
        errno = ELOOP;
        return Resolution::failed;
    }
    if (on_proc(walk.directory)) return follow_proc_link(link, status, component, flags, fd);
    std::size_t length = 0;
    if (!read_text(link, &length)) return Resolution::failed;
    if (!trusted_owner(status.st_uid)) {
        add_check(LinkCheck{walk.at, true, status.st_uid, 0, 0});
    }
    return splice_text(length) ? Resolution::go_on : Resolution::failed;
}

// The name's last entry, which the walk looked at as `entry`: opened
// relative to its directory without following a link, and it must be the
// same object.
Resolution open_last(const struct stat& entry, const char* component, int flags, mode_t mode,
                     int* fd) {
    return open_as_looked_at(entry, component, flags | O_NOFOLLOW | O_CLOEXEC, mode, fd)
               ? Resolution::opened
               : Resolution::failed;
}

// A missing last entry that the open is to create. A link whose owner must
// own what it leads to cannot lead to nothing.
Resolution create_last(const char* component, int flags, mode_t mode, int* fd) {
    if (walk.check_count > 0) {
        errno = ENOENT;
        return Resolution::failed;
    }
    *fd = openat(walk.directory, component, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return *fd < 0 ? Resolution::failed : Resolution::opened;
}

// Takes the next component into `component`; the walk stands just past it.
bool take_component(char (&component)[NAME_MAX + 1]) {
    std::size_t length = 0;
    while (walk.at + length < name_room && walk.rest[walk.at + length] != '/') ++length;
    if (length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(component, walk.rest + walk.at, length);
    component[length] = '\0';
    walk.at += length;
    return true;
}

Resolution step_through(char (&component)[NAME_MAX + 1], int flags, mode_t mode, int* fd) {
    skip_separators();
    if (!due_checks_hold_here()) {
        errno = EACCES;
        return Resolution::failed;
    }
    // The name ends at a directory (it ends with a separator, ".", ".."), which
    // is no entry to open, unless a directory is what is asked for: then it
    // is where the walk stands.
    if (at_end()) {
        if ((flags & O_DIRECTORY) == 0) {
            errno = EISDIR;
            return Resolution::failed;
        }
        *fd = openat(walk.directory, ".", flags | O_CLOEXEC);
        return *fd < 0 ? Resolution::failed : Resolution::opened;
    }
    if (!take_component(component)) return Resolution::failed;
    if (std::strcmp(component, ".") == 0) return Resolution::go_on;
    if (std::strcmp(component, "..") == 0) {
        return move_to(openat(walk.directory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC))
                   ? Resolution::go_on
                   : Resolution::failed;
    }
    const int entry = openat(walk.directory, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) {
        if (errno == ENOENT && at_end() && (flags & O_CREAT) != 0) {
            return create_last(component, flags, mode, fd);
        }
        return Resolution::failed;
    }
    struct stat status;
    Resolution step = Resolution::failed;
    if (fstat(entry, &status) != 0) {
        step = Resolution::failed;
    } else if (S_ISLNK(status.st_mode)) {
        step = follow_link(entry, status, component, flags, fd);
    } else if (at_end()) {
        step = open_last(status, component, flags, mode, fd);
    } else if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
    } else {
        // On the way: the walk goes on from this directory.
        return move_to(entry) ? Resolution::go_on : Resolution::failed;
    }
    if (step == Resolution::failed) {
        close_keeping_errno(entry);
    } else if (close(entry) != 0) {
        if (step != Resolution::go_on) close_keeping_errno(*fd);
        step = Resolution::failed;
    }
    return step;
}

int walk_once(const char* name, int flags, mode_t mode, ResolvedName* resolved) {
    resolved->directory_fd = -1;
    resolved->base[0] = '\0';
    const std::size_t length = std::strlen(name);
    if (length == 0) return fail(ENOENT);
    if (length >= name_room) return fail(ENAMETOOLONG);
    walk.at = name_room - length;
    std::memcpy(walk.rest + walk.at, name, length);
    walk.check_count = 0;
    walk.links_followed = 0;
    walk.directory = open(name[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (walk.directory < 0) return -1;

    int fd = -1;
    Resolution step = Resolution::go_on;
    while (step == Resolution::go_on) step = step_through(resolved->base, flags, mode, &fd);
    if (step == Resolution::failed) {
        close_keeping_errno(walk.directory);
        walk.directory = -1;
        resolved->base[0] = '\0';
        return -1;
    }
    if (step == Resolution::opened_without_directory) {
        resolved->base[0] = '\0';
        if (close(walk.directory) != 0) {
            close_keeping_errno(fd);
            fd = -1;
        }
    } else {
        resolved->directory_fd = walk.directory;
    }
    walk.directory = -1;
    return fd;
}

// Walks where the entry looked at was not the one opened (ESTALE, as a
// network file system also says of a name it no longer knows) that often
// before the name is taken for one that keeps changing.
constexpr int walks_at_most = 3;

}  // namespace

// A network file system's client may answer the look at an entry from what
// it cached of a file that another client has since replaced, while the open,
// which asks the server, finds the new one. Then the open has refreshed the
// name, and a walk made again sees the same file at both steps, under every
// check of the rule as before.
int open_by_link_rule(const char* name, int flags, mode_t mode, ResolvedName* resolved) {
    int fd = -1;
    for (int walks = 1; walks <= walks_at_most; ++walks) {
        fd = walk_once(name, flags, mode, resolved);
        if (fd >= 0 || errno != ESTALE) break;
    }
    return fd;
}

}  // namespace platform
