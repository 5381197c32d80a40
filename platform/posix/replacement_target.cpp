// The file a replacement renames over: its directory, opened once so that
// every later step works relative to it and a directory swapped in the
// middle cannot redirect the rename, and its name in that directory.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/posix/replacement_record.h"

namespace platform {

namespace {

// Scratch for the target's full name while its directory is found; static
// rather than on the stack, so that the replacement runs on a small stack.
// It holds nothing between calls.
char target_scratch[PATH_MAX];

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name that a rename must replace: the argument with its symbolic links
// followed, so a link stays a link to the rewritten file.
bool find_target(const char* name, char (&target)[PATH_MAX]) {
    struct stat link_status;
    if (lstat(name, &link_status) != 0) return false;
    if (S_ISLNK(link_status.st_mode)) return realpath(name, target) != nullptr;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof target) return false;
    std::memcpy(target, name, length + 1);
    return true;
}

}  // namespace

// A directory this user may search but not list is opened as a path only,
// and then cannot be synced.
Step open_target_directory(PendingReplacement& pending, const char* name) {
    char (&target)[PATH_MAX] = target_scratch;
    if (!find_target(name, target)) return Step::changed;
    char* last_separator = std::strrchr(target, '/');
    if (last_separator == nullptr) return Step::leave_alone;
    const char* base = last_separator + 1;
    if (std::strlen(base) >= sizeof pending.target_base || base[0] == '\0') return Step::leave_alone;
    std::memcpy(pending.target_base, base, std::strlen(base) + 1);
    if (last_separator == target) {
        last_separator[1] = '\0';
    } else {
        *last_separator = '\0';
    }
    int fd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pending.directory_syncable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = open(target, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return after(errno);
    pending.directory_fd = fd;
    return Step::done;
}

// The directory entry still names the file that was read.
bool target_is_original(const PendingReplacement& pending) {
    struct stat now;
    return fstatat(pending.directory_fd, pending.target_base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, pending.original);
}

// An append-only directory lets a file be linked into it but never removed
// again, and an immutable one takes nothing: neither takes our temporary
// file, for want of a right no retry brings.
Step check_directory_takes_files(const PendingReplacement& pending) {
    struct statx status;
    if (statx(pending.directory_fd, "", AT_EMPTY_PATH, 0, &status) != 0) return after(errno);
    const auto refusing = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    if ((status.stx_attributes & status.stx_attributes_mask & refusing) != 0) {
        return for_want_of_right();
    }
    return Step::done;
}

}  // namespace platform
