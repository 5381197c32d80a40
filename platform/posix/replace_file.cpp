// Replacing a file's content on POSIX without a moment at which the name holds
// an empty or partial file. The new content goes to a file made in the
// original's directory, in every respect like the original (inode flags,
// owner and group, exactly its extended attributes, then its mode, so a
// set-group-ID bit survives). Where the host allows, that file has no name
// until it is whole and synced, so no kill before that point leaves anything
// behind; it is then linked under a fresh `.rewrite-XXXXXX` name and renamed
// over the original, and the directory is synced. Only where the copy would
// lack a right or a capability is the file itself emptied and written, and
// only once nothing can stop that write; any other failure leaves the file
// as it was. The name must lead to the file that was read, unchanged, from
// the open to the rename.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/replacement_policy.h"

namespace platform {

namespace {

constexpr char temporary_prefix[] = ".rewrite-";
constexpr int random_name_letters = 6;
// Fresh names tried before a directory crowded with our names is given up.
constexpr int temporary_name_attempts = 16;

// The replacement under way. It lives in static storage because the end of
// the process by an interrupt or a fault must find the temporary file's name
// to remove it; the program has at most one replacement at a time.
// Replacements are made inside stream operations, during which interrupts
// are held, so the record and the directory never disagree when an interrupt
// takes effect.
constexpr char capability_attribute[] = "security.capability";
// Room for a file capability's value, whose largest form takes 24 bytes.
constexpr std::size_t capability_value_size = 64;

struct PendingReplacement {
    volatile sig_atomic_t temporary_exists = 0;  // temporary_name is in the directory
    volatile sig_atomic_t directory_fd = -1;
    bool active = false;
    bool in_place = false;
    bool emptied = false;             // in place: the old content is being replaced
    bool cut_at_commit = false;       // in place: written over the old, its rest cut at the end
    std::size_t new_size = 0;         // in place: the bytes written so far
    bool directory_syncable = false;  // opened for reading, not only as a path
    int temporary_fd = -1;
    int original_fd = -1;  // holds the exclusive lock until the end
    struct stat original = {};
    // Writing clears set-ID bits and file capabilities; they are given again
    // once the content is in.
    bool set_id_bits = false;
    bool has_extended_attributes = false;
    bool has_capability = false;
    char capability_value[capability_value_size] = {};
    std::size_t capability_length = 0;
    char temporary_name[sizeof temporary_prefix + random_name_letters] = {};
    char target_base[NAME_MAX + 1] = {};
    // Scratch for the target's full name while its directory is found; here
    // rather than on the stack, so the replacement runs on a small stack.
    char target_scratch[PATH_MAX] = {};
};

PendingReplacement pending;

// Room for the names and values of a file's extended attributes. They hold
// no state between calls; they are static so that the replacement runs on a
// small stack. A file with more than they take counts as one whose
// attributes cannot be copied.
constexpr std::size_t attribute_names_size = 16384;
constexpr std::size_t attribute_value_size = 65536;
char original_names[attribute_names_size];
char copy_names[attribute_names_size];
char attribute_value[attribute_value_size];

// The inode flags a user may set and that change how the file behaves, not
// where its blocks are: kept on the new file as the original has them.
constexpr int copied_inode_flags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL |
                                   FS_NOCOMP_FL | FS_NOCOW_FL | FS_NOTAIL_FL;

// How a failed step ends: for want of a right the file is written in place,
// otherwise it is left alone; out of handles, the open is worth one more try
// once more handles are granted.
enum class Step { done, in_place, leave_alone, out_of_handles };

Step after(int error) {
    if (error == EMFILE) return Step::out_of_handles;
    return after_failed_step(classify_error(error)) == AfterFailure::write_in_place
               ? Step::in_place
               : Step::leave_alone;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// --- the target's directory and name ---------------------------------------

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

// Opens the target's directory once; every later step works relative to it,
// so a directory swapped in the middle cannot redirect the rename. A
// directory this user may search but not list is opened as a path only, and
// then cannot be synced.
Step open_target_directory(const char* name) {
    char (&target)[PATH_MAX] = pending.target_scratch;
    if (!find_target(name, target)) return Step::leave_alone;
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

// A file found while walking a tree: its directory is open already, and the
// name is the entry's own.
Step use_open_directory(int directory_fd, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length >= sizeof pending.target_base) return Step::leave_alone;
    std::memcpy(pending.target_base, name, length + 1);
    const int fd = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return after(errno);
    pending.directory_fd = fd;
    pending.directory_syncable = (fcntl(fd, F_GETFL) & O_PATH) == 0;
    return Step::done;
}

// The directory entry still names the file that was opened and locked.
bool target_is_original() {
    struct stat now;
    return fstatat(pending.directory_fd, pending.target_base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, pending.original);
}

// An append-only directory lets a file be linked into it but never removed
// again, and an immutable one takes nothing: neither takes our temporary file.
Step check_directory_takes_files() {
    struct statx status;
    if (statx(pending.directory_fd, "", AT_EMPTY_PATH, 0, &status) != 0) return after(errno);
    const auto refusing = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    if ((status.stx_attributes & status.stx_attributes_mask & refusing) != 0) return Step::in_place;
    return Step::done;
}

// --- the temporary file ----------------------------------------------------

void make_random_name() {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[random_name_letters] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the host's randomness the clock and the process number
        // still make a clash unlikely, and a clash only costs another try.
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        auto mix = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid());
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
            mix ^= mix >> 29;
        }
    }
    std::memcpy(pending.temporary_name, temporary_prefix, sizeof temporary_prefix - 1);
    for (int i = 0; i < random_name_letters; ++i) {
        pending.temporary_name[sizeof temporary_prefix - 1 + static_cast<std::size_t>(i)] =
            letters[random[i] % (sizeof letters - 1)];
    }
    pending.temporary_name[sizeof pending.temporary_name - 1] = '\0';
}

void remove_temporary() {
    if (pending.temporary_exists) unlinkat(pending.directory_fd, pending.temporary_name, 0);
    pending.temporary_exists = 0;
    if (pending.temporary_fd >= 0) close(pending.temporary_fd);
    pending.temporary_fd = -1;
}

// A file with a name, for hosts without unnamed files.
Step create_named_temporary() {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name();
        const int fd = openat(pending.directory_fd, pending.temporary_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            pending.temporary_exists = 1;
            return Step::done;
        }
        if (errno != EEXIST) return after(errno);
    }
    return Step::leave_alone;
}

// The new file has no name until it is whole: linking it needs /proc, through
// which a descriptor can be named.
Step create_temporary() {
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = openat(pending.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            return Step::done;
        }
        // A file system or kernel without unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return after(errno);
    }
    return create_named_temporary();
}

// Gives the unnamed file a fresh name beside the target.
bool link_temporary() {
    if (pending.temporary_exists) return true;
    char descriptor_path[32];
    snprintf(descriptor_path, sizeof descriptor_path, "/proc/self/fd/%d", pending.temporary_fd);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name();
        if (linkat(AT_FDCWD, descriptor_path, pending.directory_fd, pending.temporary_name,
                   AT_SYMLINK_FOLLOW) == 0) {
            pending.temporary_exists = 1;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// --- making the new file like the original -----------------------------------

// A file system without inode flags answers so; it has none to keep.
bool has_no_inode_flags(int error) {
    return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL ||
           error == ENOSYS;
}

Step copy_inode_flags(int to) {
    int original_flags = 0;
    if (ioctl(pending.original_fd, FS_IOC_GETFLAGS, &original_flags) != 0) {
        return has_no_inode_flags(errno) ? Step::done : Step::leave_alone;
    }
    int flags = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
        const bool none_to_copy = (original_flags & copied_inode_flags) == 0;
        return none_to_copy && has_no_inode_flags(errno) ? Step::done : Step::leave_alone;
    }
    const int wanted = (flags & ~copied_inode_flags) | (original_flags & copied_inode_flags);
    if (wanted == flags) return Step::done;
    return ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 ? Step::done : Step::leave_alone;
}

// A user may not give a file away, but the new file may already have the
// owner and group it needs.
Step give_owner(int fd) {
    if (fchown(fd, pending.original.st_uid, pending.original.st_gid) == 0) return Step::done;
    const int error = errno;
    struct stat created;
    if (error == EPERM && fstat(fd, &created) == 0 && created.st_uid == pending.original.st_uid &&
        created.st_gid == pending.original.st_gid) {
        return Step::done;
    }
    return after(error);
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
    if (length < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return 0;
    return length;
}

// The new file carries exactly the original's extended attributes: those it
// gained by being made (a default ACL of the directory, say) go first.
Step copy_extended_attributes(int to) {
    const ssize_t original_length = list_attributes(pending.original_fd, original_names);
    if (original_length < 0) return errno == ERANGE ? Step::in_place : Step::leave_alone;
    pending.has_extended_attributes = original_length > 0;
    const ssize_t copy_length = list_attributes(to, copy_names);
    if (copy_length < 0) return Step::leave_alone;
    for (ssize_t at = 0; at < copy_length;) {
        const char* name = copy_names + at;
        if (!listed(original_names, original_length, name) && fremovexattr(to, name) != 0) {
            return Step::leave_alone;
        }
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    for (ssize_t at = 0; at < original_length;) {
        const char* name = original_names + at;
        const ssize_t value_length =
            fgetxattr(pending.original_fd, name, attribute_value, sizeof attribute_value);
        if (value_length < 0) return errno == ERANGE ? Step::in_place : Step::leave_alone;
        if (fsetxattr(to, name, attribute_value, static_cast<std::size_t>(value_length), 0) != 0) {
            return errno == E2BIG || errno == ERANGE ? Step::in_place : after(errno);
        }
        if (std::strcmp(name, capability_attribute) == 0) pending.has_capability = true;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    return Step::done;
}

mode_t original_mode() { return pending.original.st_mode & 07777; }

// The mode as it is, set-ID bits included: a group this user is not in
// makes the host drop the set-group-ID bit without a word.
Step give_mode(int fd) {
    if (fchmod(fd, original_mode()) != 0) return after(errno);
    if (!pending.set_id_bits) return Step::done;
    struct stat given;
    if (fstat(fd, &given) != 0) return after(errno);
    return (given.st_mode & 07777) == original_mode() ? Step::done : Step::in_place;
}

Step prepare_temporary() {
    Step step = create_temporary();
    if (step != Step::done) return step;
    const int fd = pending.temporary_fd;
    // Flags first, while this user still owns the new file.
    step = copy_inode_flags(fd);
    if (step == Step::done) step = give_owner(fd);
    if (step == Step::done) step = copy_extended_attributes(fd);
    if (step == Step::done) step = give_mode(fd);
    if (step != Step::done) remove_temporary();
    return step;
}

// Writing clears set-ID bits and capabilities; they come back only where this
// user may give them.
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

bool may_give_back_privileges() {
    if (geteuid() == 0) return true;
    if (pending.has_capability) return false;
    if (!pending.set_id_bits) return true;
    if (geteuid() != pending.original.st_uid) return false;
    return (pending.original.st_mode & S_ISGID) == 0 || in_group(pending.original.st_gid);
}

// The in-place file keeps its own attributes, but its capability.
bool give_back_capability(int fd) {
    if (!pending.has_capability || fgetxattr(fd, capability_attribute, nullptr, 0) > 0) return true;
    return fsetxattr(fd, capability_attribute, pending.capability_value, pending.capability_length,
                     0) == 0;
}

// The write took away what a writer may not keep; it is given again before
// the sync makes it durable with the content.
bool give_back_privileges(int fd, bool copied_attributes) {
    if (copied_attributes ? copy_extended_attributes(fd) != Step::done : !give_back_capability(fd)) {
        return false;
    }
    if (!pending.set_id_bits) return true;
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_mode & 07777) == original_mode()) return true;
    return give_mode(fd) == Step::done;
}

// --- the two ways ----------------------------------------------------------

void forget() {
    if (pending.original_fd >= 0) close(pending.original_fd);
    if (pending.directory_fd >= 0) close(pending.directory_fd);
    pending.original_fd = -1;
    pending.directory_fd = -1;
    pending.active = false;
    pending.in_place = false;
    pending.emptied = false;
    pending.cut_at_commit = false;
    pending.new_size = 0;
}

Status begin_in_place(Handle* handle, HandleKind* kind) {
    if (S_ISREG(pending.original.st_mode)) {
        const ssize_t length = fgetxattr(pending.original_fd, capability_attribute,
                                         pending.capability_value, sizeof pending.capability_value);
        const bool none = length < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
        pending.has_capability = length > 0;
        pending.capability_length = length > 0 ? static_cast<std::size_t>(length) : 0;
        // A capability that could not be read, or privileges this user could
        // not give back after the write, leave the file as it is.
        if ((length < 0 && !none) || !may_give_back_privileges()) {
            forget();
            return Status::failed;
        }
    }
    pending.in_place = true;
    *handle = pending.original_fd;
    *kind = kind_of(pending.original);
    return Status::ok;
}

Status begin_replacement(int directory_fd, const char* name, Handle* handle, HandleKind* kind) {
    Step step = directory_fd == AT_FDCWD ? open_target_directory(name)
                                         : use_open_directory(directory_fd, name);
    if (step == Step::done && !target_is_original()) step = Step::leave_alone;
    if (step == Step::done) step = check_directory_takes_files();
    if (step == Step::done) step = prepare_temporary();
    switch (step) {
        case Step::done:
            *handle = pending.temporary_fd;
            *kind = HandleKind::disk_file;
            return Status::ok;
        case Step::in_place:
            return begin_in_place(handle, kind);
        case Step::leave_alone:
        case Step::out_of_handles:
            break;
    }
    forget();
    return step == Step::out_of_handles ? Status::too_many_open_files : Status::failed;
}

// The file is opened without waiting on another program: a file under a lease
// or in use as a running program is left alone at once.
Status open_original(int directory_fd, const char* name, const FileIdentity& read) {
    // A name found in a directory is the entry itself, never a link's target.
    const int found = directory_fd == AT_FDCWD ? 0 : O_NOFOLLOW;
    int fd = openat(directory_fd, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | found);
    // A pipe with no reader yet waits for one, as its reading did for a writer.
    if (fd < 0 && errno == ENXIO) fd = openat(directory_fd, name, O_WRONLY | O_CLOEXEC | O_NOCTTY | found);
    if (fd < 0) {
        if (errno == EWOULDBLOCK || errno == ETXTBSY) return Status::sharing_conflict;
        return status_of_open_error(errno);
    }
    if (fstat(fd, &pending.original) != 0 ||
        !same_file_unchanged(read, identity_of(pending.original))) {
        close(fd);
        return Status::changed;
    }
    const Status locked = lock_for(fd, Access::write);
    const int flags = fcntl(fd, F_GETFL);
    if (locked != Status::ok || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return locked != Status::ok ? locked : Status::failed;
    }
    pending.original_fd = fd;
    pending.active = true;
    pending.set_id_bits = (pending.original.st_mode & (S_ISUID | S_ISGID)) != 0;
    pending.has_extended_attributes = false;
    pending.has_capability = false;
    pending.capability_length = 0;
    return Status::ok;
}

Status commit_in_place() {
    bool written = true;
    if (S_ISREG(pending.original.st_mode)) {
        // Nothing was written: the new content is empty.
        if (!pending.emptied) written = before_write(pending.original_fd, 0) == Status::ok;
        if (written && pending.cut_at_commit) {
            written = ftruncate(pending.original_fd, static_cast<off_t>(pending.new_size)) == 0;
        }
        written = written && give_back_privileges(pending.original_fd, false) &&
                  fsync(pending.original_fd) == 0;
    }
    const bool emptied = pending.emptied;
    forget();
    if (emptied) release_interrupts();
    return written ? Status::ok : Status::failed;
}

// The name must still lead to the file that was read, as it was read: a file
// another program put there, or wrote since, stays.
bool original_still_in_place() {
    struct stat now;
    return fstat(pending.original_fd, &now) == 0 &&
           same_file_unchanged(identity_of(pending.original), identity_of(now)) &&
           target_is_original();
}

// Everything that can fail comes before the new file gets its name, so the
// link is followed by nothing but the rename: a kill can leave a stray name
// only between those two.
Status commit_temporary() {
    const int fd = pending.temporary_fd;
    const bool replaced = give_back_privileges(fd, pending.has_extended_attributes) &&
                          fsync(fd) == 0 && original_still_in_place() && link_temporary() &&
                          renameat(pending.directory_fd, pending.temporary_name,
                                   pending.directory_fd, pending.target_base) == 0;
    if (replaced) {
        pending.temporary_exists = 0;
        // The content was synced; what a close might still report cannot
        // change it.
        close(fd);
        pending.temporary_fd = -1;
        // Durable once the program returns: the rename itself reaches the
        // disk. A failure here undoes nothing; the new content is in place.
        if (pending.directory_syncable) fsync(pending.directory_fd);
    } else {
        remove_temporary();
    }
    forget();
    return replaced ? Status::ok : Status::failed;
}

// Whether `size` bytes fit within the file-size limit.
bool within_size_limit(std::size_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// For a file system that cannot reserve room: whether its free blocks take
// `size` bytes.
bool free_room_takes(int fd, std::size_t size) {
    struct statvfs disk;
    if (fstatvfs(fd, &disk) != 0 || disk.f_frsize == 0) return false;
    const unsigned long long blocks_needed =
        (static_cast<unsigned long long>(size) + disk.f_frsize - 1) / disk.f_frsize;
    const unsigned long long blocks_free = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    return blocks_needed <= blocks_free;
}

enum class Room { reserved, there, none };

// Makes sure the file's first `size` bytes have room on the disk before the
// old content is touched: reserved outright where the file system can
// (counting quotas and reserved blocks as the host does), else looked up.
Room make_room(int fd, std::size_t size) {
    if (size == 0) return Room::there;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return Room::reserved;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Room::none;
    return free_room_takes(fd, size) ? Room::there : Room::none;
}

// The first write to the file written in place: nothing of the old content
// goes until the new content is sure to fit, and the file is still the one
// that was read. With its room reserved, the new content is written over the
// old and the rest cut off at the commit; otherwise the file is emptied first.
Status begin_in_place_write(int fd, std::size_t size) {
    struct stat now;
    if (!within_size_limit(size) || fstat(fd, &now) != 0 ||
        !same_file_unchanged(identity_of(pending.original), identity_of(now))) {
        return Status::failed;
    }
    const Room room = make_room(fd, size);
    if (room == Room::none) return Status::failed;
    // From the moment the old content goes until the new one is synced, an
    // interrupt waits.
    hold_interrupts();
    pending.emptied = true;
    pending.cut_at_commit = room == Room::reserved;
    if (!pending.cut_at_commit && pending.original.st_size != 0 && ftruncate(fd, 0) != 0) {
        return Status::failed;
    }
    return Status::ok;
}

}  // namespace

Status before_write(int fd, std::size_t size) {
    if (!pending.active || !pending.in_place || fd != pending.original_fd ||
        !S_ISREG(pending.original.st_mode)) {
        return Status::ok;
    }
    if (!pending.emptied) {
        const Status begun = begin_in_place_write(fd, size);
        if (begun != Status::ok) return begun;
    }
    pending.new_size += size;
    return Status::ok;
}

void remove_pending_temporary() {
    if (pending.temporary_exists) unlinkat(pending.directory_fd, pending.temporary_name, 0);
}

namespace {
Status open_replacement_by_name(int directory_fd, const char* qualified_name,
                                const FileIdentity& read, Handle* handle, HandleKind* kind);
}  // namespace

Status open_replacement(Handle read_handle, const char* qualified_name, const FileIdentity& read,
                        Handle* handle, HandleKind* kind) {
    return open_replacement_at(read_handle, AT_FDCWD, qualified_name, read, handle, kind);
}

Status open_replacement_at(Handle read_handle, int directory_fd, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind) {
    const char* qualified_name = name;
    if (pending.active) {
        close_file(read_handle);
        return Status::failed;
    }
    // The read's shared lock would stand against the write's exclusive one;
    // a pipe's read end, kept open, would take the new content itself.
    struct stat read_status;
    if (fstat(static_cast<int>(read_handle), &read_status) != 0) {
        close_file(read_handle);
        return Status::failed;
    }
    if (!S_ISREG(read_status.st_mode)) {
        close_file(read_handle);
        return open_replacement_by_name(directory_fd, qualified_name, read, handle, kind);
    }
    flock(static_cast<int>(read_handle), LOCK_UN);
    const Status status = open_replacement_by_name(directory_fd, qualified_name, read, handle, kind);
    if (status != Status::too_many_open_files) close_file(read_handle);
    return status;
}

namespace {

Status open_replacement_by_name(int directory_fd, const char* qualified_name,
                                const FileIdentity& read, Handle* handle, HandleKind* kind) {
    // Opening the file itself for writing comes first: a file this process may
    // not write, or another opener holds, is left as it is before anything is
    // created.
    const Status opened = open_original(directory_fd, qualified_name, read);
    if (opened != Status::ok) return opened;
    // A copy would separate a file from its other links, and a device or pipe
    // cannot be copied at all.
    if (!S_ISREG(pending.original.st_mode) || pending.original.st_nlink != 1) {
        return begin_in_place(handle, kind);
    }
    return begin_replacement(directory_fd, qualified_name, handle, kind);
}

// The handle that holds the new content of the replacement under way.
bool is_pending(Handle handle) {
    if (!pending.active) return false;
    return handle == (pending.in_place ? pending.original_fd : pending.temporary_fd);
}

}  // namespace

Status commit_replacement(Handle handle) {
    if (!is_pending(handle)) {
        close_file(handle);
        return Status::failed;
    }
    return pending.in_place ? commit_in_place() : commit_temporary();
}

void commit_replacements(const Handle* handles, Status* results, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) results[i] = commit_replacement(handles[i]);
}

void abandon_replacement(Handle handle) {
    if (!is_pending(handle)) {
        close_file(handle);
        return;
    }
    const bool emptied = pending.emptied;
    if (!pending.in_place) remove_temporary();
    forget();
    if (emptied) release_interrupts();
}

}  // namespace platform
