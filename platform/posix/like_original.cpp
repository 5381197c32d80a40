// Making the new file in every respect like the original: its inode flags
// and project, its owner and group, exactly its extended attributes, then
// its mode, so that a set-group-ID bit survives. What this user may not give
// the new file goes by the one rule (replacement_policy.h): the original is
// then written in place.

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/replacement_record.h"

namespace platform {

bool has_no_inode_flags(int error) {
    return error == ENOTTY || lacks_call(error);
}

namespace {

constexpr char capability_attribute[] = "security.capability";

// Room for the names and values of a file's extended attributes. They hold
// no state between calls; they are static so that the replacement runs on a
// small stack. A file with more than they take counts as one whose
// attributes cannot be copied.
constexpr std::size_t attribute_names_size = 16384;
constexpr std::size_t attribute_value_size = 65536;
char original_names[attribute_names_size];
char copy_names[attribute_names_size];
char attribute_value[attribute_value_size];

// The inode flags a user (or, for data journaling, root) may set: kept on
// the new file as the original has them. Append-only and immutable files
// are never replaced, so those two are not among them.
constexpr int copied_inode_flags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL |
                                   FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL | FS_SECRM_FL |
                                   FS_UNRM_FL | FS_JOURNAL_DATA_FL;


StepEnd copy_inode_flags(const PendingReplacement& pending, int to) {
    int original_flags = 0;
    if (ioctl(pending.read_fd, FS_IOC_GETFLAGS, &original_flags) != 0) {
        return has_no_inode_flags(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    int flags = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
        const bool none_to_copy = (original_flags & copied_inode_flags) == 0;
        return none_to_copy && has_no_inode_flags(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    const int wanted = (flags & ~copied_inode_flags) | (original_flags & copied_inode_flags);
    if (wanted == flags) return StepEnd::done;
    // Data journaling needs a capability this user may lack.
    return ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 ? StepEnd::done : after_error(errno);
}

// The extended inode flags kept on the new file: the project's inheritance,
// and the hints of how the file's blocks are laid out (extent sizes, file
// streams, no defragmenting).
constexpr unsigned copied_extended_flags = FS_XFLAG_PROJINHERIT | FS_XFLAG_EXTSIZE |
                                           FS_XFLAG_COWEXTSIZE | FS_XFLAG_FILESTREAM |
                                           FS_XFLAG_NODEFRAG;

bool same_extended_flags(const struct fsxattr& a, const struct fsxattr& b) {
    return a.fsx_projid == b.fsx_projid &&
           (a.fsx_xflags & copied_extended_flags) == (b.fsx_xflags & copied_extended_flags) &&
           a.fsx_extsize == b.fsx_extsize && a.fsx_cowextsize == b.fsx_cowextsize;
}

// The project a file counts in for a directory tree's quota, and the rest of
// its extended inode flags above; an extent size stands only with its flag.
StepEnd copy_project(const PendingReplacement& pending, int to) {
    struct fsxattr original = {};
    if (ioctl(pending.read_fd, FS_IOC_FSGETXATTR, &original) != 0) {
        return has_no_inode_flags(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    struct fsxattr made = {};
    if (ioctl(to, FS_IOC_FSGETXATTR, &made) != 0) {
        const bool none_to_copy =
            original.fsx_projid == 0 && (original.fsx_xflags & copied_extended_flags) == 0;
        return none_to_copy && has_no_inode_flags(errno) ? StepEnd::done : StepEnd::leave_alone;
    }
    struct fsxattr wanted = made;
    wanted.fsx_projid = original.fsx_projid;
    wanted.fsx_xflags = (made.fsx_xflags & ~copied_extended_flags) |
                        (original.fsx_xflags & copied_extended_flags);
    wanted.fsx_extsize = (wanted.fsx_xflags & FS_XFLAG_EXTSIZE) != 0 ? original.fsx_extsize : 0;
    wanted.fsx_cowextsize =
        (wanted.fsx_xflags & FS_XFLAG_COWEXTSIZE) != 0 ? original.fsx_cowextsize : 0;
    if (same_extended_flags(made, wanted)) return StepEnd::done;
    return ioctl(to, FS_IOC_FSSETXATTR, &wanted) == 0 ? StepEnd::done : after_error(errno);
}

// A user may not give a file away, but the new file may already have the
// owner and group it needs.
StepEnd give_owner(const PendingReplacement& pending, int fd) {
    if (fchown(fd, pending.original.st_uid, pending.original.st_gid) == 0) return StepEnd::done;
    const int error = errno;
    struct stat created;
    if (error == EPERM && fstat(fd, &created) == 0 && created.st_uid == pending.original.st_uid &&
        created.st_gid == pending.original.st_gid) {
        return StepEnd::done;
    }
    return after_error(error);
}

bool listed(const char* names, ssize_t length, const char* name) {
    for (ssize_t at = 0; at < length;) {
        const char* listed_name = names + at;
        if (std::strcmp(listed_name, name) == 0) return true;
        at += static_cast<ssize_t>(std::strlen(listed_name)) + 1;
    }
    return false;
}

ssize_t list_attributes(int fd, char* names) {
    const ssize_t length = flistxattr(fd, names, attribute_names_size);
    if (length < 0 && lacks_feature(errno)) return 0;
    return length;
}

// More attributes, or a larger one, than this program or the new file can
// take: a capability missing, which no retry brings.
StepEnd too_large_or(int error) {
    return error == ERANGE || error == E2BIG ? StepEnd::in_place : after_error(error);
}

// The new file carries exactly the original's extended attributes: those it
// gained by being made (a default ACL of the directory, say) go first.
StepEnd copy_extended_attributes(PendingReplacement& pending, int to) {
    const ssize_t original_length = list_attributes(pending.read_fd, original_names);
    if (original_length < 0) return errno == ERANGE ? StepEnd::in_place : StepEnd::leave_alone;
    pending.has_extended_attributes = original_length > 0;
    const ssize_t copy_length = list_attributes(to, copy_names);
    if (copy_length < 0) return StepEnd::leave_alone;
    for (ssize_t at = 0; at < copy_length;) {
        const char* name = copy_names + at;
        // XFS lists an ACL under two names, and removing it by one removes
        // the other too.
        if (!listed(original_names, original_length, name) && fremovexattr(to, name) != 0 &&
            errno != ENODATA) {
            return StepEnd::leave_alone;
        }
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    for (ssize_t at = 0; at < original_length;) {
        const char* name = original_names + at;
        const ssize_t value_length =
            fgetxattr(pending.read_fd, name, attribute_value, sizeof attribute_value);
        if (value_length < 0) return errno == ERANGE ? StepEnd::in_place : StepEnd::leave_alone;
        if (fsetxattr(to, name, attribute_value, static_cast<std::size_t>(value_length), 0) != 0) {
            return too_large_or(errno);
        }
        if (std::strcmp(name, capability_attribute) == 0) pending.has_capability = true;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    return StepEnd::done;
}

mode_t original_mode(const PendingReplacement& pending) { return pending.original.st_mode & 07777; }

// The mode as it is, set-ID bits included: a group this user is not in
// makes the host drop the set-group-ID bit without a word, and the bit is a
// right this user lacks.
StepEnd give_mode(const PendingReplacement& pending, int fd) {
    if (fchmod(fd, original_mode(pending)) != 0) return after_error(errno);
    if (!pending.set_id_bits) return StepEnd::done;
    struct stat given;
    if (fstat(fd, &given) != 0) return after_error(errno);
    return (given.st_mode & 07777) == original_mode(pending) ? StepEnd::done : StepEnd::in_place;
}

// Enough supplementary groups for any ordinary user; a user in more is
// taken not to be in the file's group, which only leaves the file alone.
constexpr int groups_looked_at = 256;

bool in_group(gid_t group) {
    if (getegid() == group) return true;
    gid_t groups[groups_looked_at];
    const int count = getgroups(groups_looked_at, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) return true;
    }
    return false;
}

// The in-place file keeps its own attributes, but its capability.
bool give_back_capability(const PendingReplacement& pending, int fd) {
    if (!pending.has_capability || fgetxattr(fd, capability_attribute, nullptr, 0) > 0) return true;
    return fsetxattr(fd, capability_attribute, pending.capability_value, pending.capability_length,
                     0) == 0;
}

}  // namespace

StepEnd make_like_original(PendingReplacement& pending) {
    const int fd = pending.temporary_fd;
    // Flags and project first, while this user still owns the new file.
    StepEnd step = copy_inode_flags(pending, fd);
    if (step == StepEnd::done) step = copy_project(pending, fd);
    if (step == StepEnd::done) step = give_owner(pending, fd);
    if (step == StepEnd::done) step = copy_extended_attributes(pending, fd);
    if (step == StepEnd::done) step = give_mode(pending, fd);
    return step;
}

// Writing clears set-ID bits and capabilities; they come back only where
// this user may give them.
bool may_give_back_privileges(const PendingReplacement& pending) {
    if (geteuid() == 0) return true;
    if (pending.has_capability) return false;
    if (!pending.set_id_bits) return true;
    if (geteuid() != pending.original.st_uid) return false;
    return (pending.original.st_mode & S_ISGID) == 0 || in_group(pending.original.st_gid);
}

StepEnd read_capability(PendingReplacement& pending) {
    const ssize_t length = fgetxattr(pending.read_fd, capability_attribute,
                                     pending.capability_value, sizeof pending.capability_value);
    const bool none = length < 0 && (errno == ENODATA || lacks_feature(errno));
    pending.has_capability = length > 0;
    pending.capability_length = length > 0 ? static_cast<std::size_t>(length) : 0;
    return length >= 0 || none ? StepEnd::done : StepEnd::leave_alone;
}

// The write took away what a writer may not keep; it is given again before
// the sync makes it durable with the content.
bool give_back_privileges(PendingReplacement& pending, int fd, bool copied_attributes) {
    if (copied_attributes ? copy_extended_attributes(pending, fd) != StepEnd::done
                          : !give_back_capability(pending, fd)) {
        return false;
    }
    if (!pending.set_id_bits) return true;
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_mode & 07777) == original_mode(pending)) return true;
    return give_mode(pending, fd) == StepEnd::done;
}

}  // namespace platform
