// The file a replacement renames over: its directory, opened once so that
// every later step works relative to it and a directory swapped in the
// middle cannot redirect the rename, and its name in that directory.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/posix/replacement_record.h"
#include "platform/posix/resolve_name.h"

namespace platform {

int open_target(const TargetName& target, int flags) {
    if (target.in_directory) {
        return openat(descriptor_of(target.directory), target.name, flags | O_NOFOLLOW);
    }
    return open_following_link_rule(target.name, flags, 0);
}

namespace {

// A file found while walking a tree: its directory is open already, and the
// name is the entry's own.
StepEnd use_open_directory(PendingReplacement& pending, const TargetName& target) {
    const std::size_t length = std::strlen(target.name);
    if (length == 0 || length >= sizeof pending.target_base) return StepEnd::leave_alone;
    std::memcpy(pending.target_base, target.name, length + 1);
    const int fd = fcntl(descriptor_of(target.directory), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return after_error(errno);
    pending.directory_fd = fd;
    const int flags = fcntl(fd, F_GETFL);
    pending.directory_syncable = flags >= 0 && (flags & O_PATH) == 0;
    return StepEnd::done;
}

}  // namespace

// The directory in which the name leads to the file that was read, walked
// under the link rule (resolve_name.h), so a link stays a link to the
// rewritten file and nobody else's link steers the rename. Every later step
// works relative to it, so a directory swapped in the middle cannot redirect
// the rename. It was found as a path only and is opened again for reading,
// so that it can be synced; a directory this user may search but not list
// stays a path. A file reached without a directory (through /proc's link to
// a deleted file) cannot be replaced.
StepEnd open_target_directory(PendingReplacement& pending, const TargetName& target) {
    if (target.in_directory) return use_open_directory(pending, target);
    ResolvedName found;
    const int fd = open_by_link_rule(target.name, O_PATH | O_CLOEXEC, 0, &found);
    // The name leads nowhere now, or only through a link the rule refuses.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? StepEnd::changed : StepEnd::leave_alone;
    struct stat reached;
    const bool original = fstat(fd, &reached) == 0 && same_inode(reached, pending.original);
    const bool closed = close(fd) == 0;
    if (found.directory_fd < 0) return StepEnd::changed;
    pending.directory_fd = found.directory_fd;
    std::memcpy(pending.target_base, found.base, sizeof pending.target_base);
    if (!closed) return StepEnd::leave_alone;
    if (!original) return StepEnd::changed;
    const int directory = openat(found.directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pending.directory_syncable = directory >= 0;
    if (directory < 0) return errno == EACCES ? StepEnd::done : after_error(errno);
    pending.directory_fd = directory;
    return close(found.directory_fd) == 0 ? StepEnd::done : StepEnd::leave_alone;
}

// The directory entry still names the file that was read.
bool target_is_original(const PendingReplacement& pending) {
    struct stat now;
    return fstatat(pending.directory_fd, pending.target_base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, pending.original);
}

namespace {

// A file system without projects, or a directory held as a path only,
// cannot tell.
bool cannot_tell_project(int error) { return error == EBADF || has_no_inode_flags(error); }

// A directory that hands its project to what is made in it takes no file of
// another project by a link or a rename (XFS), so such a file, which keeps
// its own project, cannot be replaced there.
StepEnd check_project_of_directory(const PendingReplacement& pending) {
    struct fsxattr directory = {};
    if (ioctl(pending.directory_fd, FS_IOC_FSGETXATTR, &directory) != 0) {
        return cannot_tell_project(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    if ((directory.fsx_xflags & FS_XFLAG_PROJINHERIT) == 0) return StepEnd::done;
    struct fsxattr file = {};
    if (ioctl(pending.read_fd, FS_IOC_FSGETXATTR, &file) != 0) {
        return cannot_tell_project(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    return file.fsx_projid != directory.fsx_projid ? StepEnd::in_place : StepEnd::done;
}

}  // namespace

// An append-only directory lets a file be linked into it but never removed
// again, and an immutable one takes nothing: neither takes our temporary
// file, for want of a right no retry brings.
StepEnd check_directory_takes_files(const PendingReplacement& pending) {
    struct statx status;
    if (statx(pending.directory_fd, "", AT_EMPTY_PATH, 0, &status) != 0) return after_error(errno);
    const auto refusing = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    if ((status.stx_attributes & status.stx_attributes_mask & refusing) != 0) {
        return StepEnd::in_place;
    }
    return check_project_of_directory(pending);
}

}  // namespace platform
