// The replacement's steps on Linux, its life read top to bottom: the
// phases first, then the steps of the open, of the commit and of the end,
// each in the order the phases take them (the life itself, and why:
// replacement_protocol.h). The read's descriptor holds the file from the
// read to the rename: its lock keeps other runs off it, and its lease
// (where the kernel grants one) tells of any other program's write. The new
// file is made without a name (O_TMPFILE) where it can be named later
// (name_unnamed_file.h), made like the original (like_original.cpp), and
// at the commit named and exchanged with the original in one renameat2,
// after which what came out from under the name is looked at. Writing in
// place, for want of a right: in_place.cpp.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/posix/name_unnamed_file.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/replacement_record.h"
#include "platform/posix/resolve_name.h"

namespace platform {

namespace {

// The records of the replacements under way, by slot. Global because the
// end of the process by an interrupt or a fault must find the temporary
// files to remove them. Raw storage, a record made in its place when its
// replacement opens, so starting the program touches none of their pages;
// a handler reads a record only in a phase that its open has reached.
alignas(PendingReplacement) unsigned char record_places[max_pending_replacements]
                                                       [sizeof(PendingReplacement)];

void make_record(int slot) { ::new (static_cast<void*>(record_places[slot])) PendingReplacement; }

// Scratch for the commit, static so that committing runs on a small stack:
// whether each new file took its name, and where each one's directory is.
bool renamed[max_pending_replacements];
struct DirectoryPlace {
    dev_t device;
    ino_t index;
    bool known;
};
DirectoryPlace directory_places[max_pending_replacements];

// The steps, in the order the phases below take them.
// The open:
StepEnd check_writable(const PendingReplacement& pending, const TargetName& target);
Status lock_exclusively(PendingReplacement& pending, const TargetName& target);
Status begin_new_file(int slot, const TargetName& target, Handle* content, HandleKind* kind,
                      ReplacementPhase* phase);
// The commit:
void sync_new_files(const int* slots, Status* results, std::size_t count);
bool syncs_by_itself(const PendingReplacement& pending, bool alone);
Status put_in_place(int slot, bool synced_alone);
void sync_renames(const int* slots, Status* results, std::size_t count);
// The end:
void end_new_file(int slot, bool replaced);
void remove_temporary(int slot);
void remove_temporary_name(const PendingReplacement& pending);

}  // namespace

PendingReplacement& record_of(int slot) {
    return *std::launder(reinterpret_cast<PendingReplacement*>(record_places[slot]));
}

void close_record(int slot) {
    PendingReplacement& pending = record_of(slot);
    if (pending.write_fd >= 0) close(pending.write_fd);
    if (pending.read_fd >= 0) close(pending.read_fd);
    if (pending.directory_fd >= 0) close(pending.directory_fd);
    set_phase(slot, ReplacementPhase::unused);
    make_record(slot);
}

int open_target(const TargetName& target, int flags) {
    if (target.in_directory) {
        return openat(descriptor_of(target.directory), target.name, flags | O_NOFOLLOW);
    }
    return open_following_link_rule(target.name, flags, 0);
}

// --- The phases ----------------------------------------------------------

// The open: the read must still be the file as it was read; the read's lock
// becomes exclusive; then a new file, or the file itself where a new one
// would part it from its other links or it is no regular file.
Status host_open_replacement(int slot, Handle read_handle, const TargetName& target,
                             const FileIdentity& read, Handle* content, HandleKind* kind,
                             ReplacementPhase* phase) {
    make_record(slot);
    PendingReplacement& pending = record_of(slot);
    const int read_fd = static_cast<int>(read_handle);
    if (fstat(read_fd, &pending.original) != 0) {
        close(read_fd);
        return Status::failed;
    }
    pending.leased = is_leased(read_fd);
    if (!same_file_unchanged(read, identity_of(pending.original)) ||
        (pending.leased && !lease_still_held(read_fd))) {
        close(read_fd);
        return Status::changed;
    }
    pending.set_id_bits = (pending.original.st_mode & (S_ISUID | S_ISGID)) != 0;
    if (!S_ISREG(pending.original.st_mode)) {
        // A pipe's read end, kept open, would take the new content itself; a
        // device has nothing to hold. Neither can be copied.
        close(read_fd);
        return begin_in_place(slot, target, content, kind, phase);
    }
    pending.read_fd = read_fd;
    pending.file_system = file_system_of(read_fd);
    const Status locked = lock_exclusively(pending, target);
    if (locked != Status::ok) {
        close_record(slot);
        return locked;
    }
    // A new file would part the file from its other links, and so would
    // overlayfs's copy-up of a lower file at its first open for writing;
    // which layer holds it the merged view does not tell.
    if (pending.original.st_nlink != 1 && pending.file_system.copies_up) {
        close_record(slot);
        return Status::missing_right;
    }
    if (pending.original.st_nlink != 1) return begin_in_place(slot, target, content, kind, phase);
    return begin_new_file(slot, target, content, kind, phase);
}

// Each new file is given back what the write took, then all are synced
// together: each by its own sync where one of the whole file system would
// not reach the disk or the file is alone, the rest by one sync of each file
// system, which writes them all in one go. Then each is put in place, and
// the directories are synced the same way, so every rename is durable once
// this returns. A failed sync of the renames fails those files, yet undoes
// nothing: the new content stays in place, and it is not removed.
void host_commit_new_files(const int* slots, Status* results, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        PendingReplacement& pending = record_of(slots[i]);
        results[i] = give_back_privileges(pending, pending.temporary_fd,
                                          pending.has_extended_attributes)
                         ? Status::ok
                         : Status::failed;
    }
    sync_new_files(slots, results, count);
    const bool alone = count == 1;
    for (std::size_t i = 0; i < count; ++i) {
        const PendingReplacement& pending = record_of(slots[i]);
        if (results[i] == Status::ok) {
            results[i] = put_in_place(slots[i], syncs_by_itself(pending, alone));
        }
        renamed[i] = results[i] == Status::ok;
    }
    sync_renames(slots, results, count);
    for (std::size_t i = 0; i < count; ++i) end_new_file(slots[i], renamed[i]);
}

void host_abandon(int slot) {
    const bool held = phase_of(slot) == ReplacementPhase::in_place_writing;
    if (is_new_file(phase_of(slot))) remove_temporary(slot);
    close_record(slot);
    if (held) release_interrupts();
}

void remove_pending_temporaries() {
    for (int slot = 0; slot < max_pending_replacements; ++slot) {
        if (phase_of(slot) == ReplacementPhase::new_file_named) {
            remove_temporary_name(record_of(slot));
        }
    }
}

namespace {

// --- The open: the new file beside the original --------------------------

// This user may write the file itself: a file they could not open for
// writing is never touched, replaced or not. A running program's file may
// be replaced; the program keeps its old content.
StepEnd check_writable(const PendingReplacement& pending, const TargetName& target) {
    if (faccessat(pending.read_fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return StepEnd::done;
    if (errno == EINVAL || errno == ENOSYS) {
        const int directory = target.in_directory ? descriptor_of(target.directory) : AT_FDCWD;
        if (faccessat(directory, target.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
            return StepEnd::done;
        }
    }
    // Only a refusal says this user may not write it; anything else goes by
    // the rule, as any failed step does.
    return errno == EACCES || errno == EPERM || errno == EROFS ? StepEnd::not_writable
                                                               : after_error(errno);
}

// The share mode for writing: the read's shared lock becomes exclusive. A
// network file system carries the lock to its server as a lock for writing,
// which needs a descriptor open for writing.
Status lock_exclusively(PendingReplacement& pending, const TargetName& target) {
    const Status locked = lock_for(pending.read_fd, Access::write);
    if (locked != Status::failed || errno != EBADF) return locked;
    flock(pending.read_fd, LOCK_UN);
    const int fd = open_target(target, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == EWOULDBLOCK ? Status::sharing_conflict : Status::failed;
    struct stat now;
    if (fstat(fd, &now) != 0 || !same_inode(now, pending.original)) {
        close(fd);
        return Status::changed;
    }
    pending.write_fd = fd;
    return lock_for(fd, Access::write);
}

StepEnd open_target_directory(PendingReplacement& pending, const TargetName& target);
bool target_is_original(const PendingReplacement& pending);
StepEnd check_directory_takes_files(const PendingReplacement& pending);
StepEnd create_temporary(int slot);

Status begin_new_file(int slot, const TargetName& target, Handle* content, HandleKind* kind,
                      ReplacementPhase* phase) {
    PendingReplacement& pending = record_of(slot);
    StepEnd step = check_writable(pending, target);
    if (step == StepEnd::done) step = open_target_directory(pending, target);
    if (step == StepEnd::done && !target_is_original(pending)) step = StepEnd::changed;
    if (step == StepEnd::done) step = check_directory_takes_files(pending);
    if (step == StepEnd::done) step = create_temporary(slot);
    if (step == StepEnd::done) {
        step = make_like_original(pending);
        if (step != StepEnd::done) remove_temporary(slot);
    }
    if (step == StepEnd::done) {
        *content = pending.temporary_fd;
        *kind = HandleKind::disk_file;
        // A named temporary file is named from its creation on.
        *phase = phase_of(slot) == ReplacementPhase::new_file_named ? ReplacementPhase::new_file_named
                                                                     : ReplacementPhase::new_file;
        return Status::ok;
    }
    if (step == StepEnd::in_place) return begin_in_place(slot, target, content, kind, phase);
    if (step == StepEnd::out_of_handles) {
        // The read goes back to its caller as it was, to try once more.
        lock_for(pending.read_fd, Access::read);
        pending.read_fd = -1;
    }
    close_record(slot);
    return status_of(step);
}

// The target's directory, opened once so that every later step works
// relative to it and a directory swapped in the middle cannot redirect the
// rename, and the target's name in it.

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

// The new file. Where the host allows, it has no name until it is whole and
// synced, so no kill before that point leaves anything behind; it then gets
// a fresh temporary name beside the target, which the rename takes away.
void make_random_name(PendingReplacement& pending) {
    unsigned char random[temporary_letters] = {};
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
    for (std::size_t i = 0; i < temporary_letters; ++i) {
        pending.temporary_name[sizeof temporary_prefix - 1 + i] =
            temporary_alphabet[random[i] % (sizeof temporary_alphabet - 1)];
    }
    pending.temporary_name[sizeof pending.temporary_name - 1] = '\0';
}

// A file with a name, for hosts without unnamed files.
StepEnd create_named_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name(pending);
        const int fd = openat(pending.directory_fd, pending.temporary_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            set_phase(slot, ReplacementPhase::new_file_named);
            return StepEnd::done;
        }
        if (errno != EEXIST) return after_error(errno);
    }
    return StepEnd::leave_alone;
}

// The new file has no name until it is whole, where it can be given one
// then (name_unnamed_file.h).
StepEnd create_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    if (may_name_unnamed_files()) {
        const int fd = openat(pending.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            return StepEnd::done;
        }
        // A file system or kernel without unnamed files.
        if (!lacks_feature(errno) && errno != EISDIR && errno != EINVAL) return after_error(errno);
    }
    return create_named_temporary(slot);
}

// --- The commit: synced, named, exchanged, the directory synced -----------

// A slot whose sync is its own: alone, or on a file system that one sync
// of the whole does not reach (FUSE).
bool syncs_by_itself(const PendingReplacement& pending, bool alone) {
    return alone || pending.file_system.syncs_each_file;
}

// Whether the sync of the whole file system for an earlier slot still ok
// covers this one too.
bool synced_with_earlier(const int* slots, const Status* results, std::size_t i) {
    const PendingReplacement& pending = record_of(slots[i]);
    for (std::size_t j = 0; j < i; ++j) {
        const PendingReplacement& earlier = record_of(slots[j]);
        if (results[j] == Status::ok && !earlier.file_system.syncs_each_file &&
            earlier.original.st_dev == pending.original.st_dev) {
            return true;
        }
    }
    return false;
}

// A failed sync of a file system fails every file on it that it was to make
// durable.
void fail_file_system(const int* slots, Status* results, std::size_t count, dev_t device) {
    for (std::size_t i = 0; i < count; ++i) {
        const PendingReplacement& pending = record_of(slots[i]);
        if (results[i] == Status::ok && !pending.file_system.syncs_each_file &&
            pending.original.st_dev == device) {
            results[i] = Status::failed;
        }
    }
}

// The new files' content: each file by itself where its sync is its own,
// else one sync of each file system among the slots still ok.
void sync_new_files(const int* slots, Status* results, std::size_t count) {
    const bool alone = count == 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (results[i] != Status::ok) continue;
        const PendingReplacement& pending = record_of(slots[i]);
        if (syncs_by_itself(pending, alone)) {
            if (fsync(pending.temporary_fd) != 0) results[i] = Status::failed;
        } else if (!synced_with_earlier(slots, results, i) && syncfs(pending.temporary_fd) != 0) {
            fail_file_system(slots, results, count, pending.original.st_dev);
        }
    }
}

// The name must still lead to the file that was read, as it was read, and no
// other program may have written it: a file another program put there, or
// wrote since, stays.
bool lease_unbroken(const PendingReplacement& pending) {
    return !pending.leased || lease_still_held(pending.read_fd);
}

// The count of lease breaks is taken before the lease is looked at, so
// that a break after the look moves it (lease_breaks_taken).
bool original_still_in_place(PendingReplacement& pending) {
    pending.breaks_before_look = lease_breaks_taken();
    struct stat now;
    return fstat(pending.read_fd, &now) == 0 &&
           same_file_unchanged(identity_of(pending.original), identity_of(now)) &&
           lease_unbroken(pending) && target_is_original(pending);
}

// Gives the unnamed file a fresh name beside the target; the name is then
// the new file itself, or it is gone again.
bool link_temporary(int slot) {
    if (phase_of(slot) == ReplacementPhase::new_file_named) return true;
    PendingReplacement& pending = record_of(slot);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name(pending);
        if (name_unnamed_file(pending.temporary_fd, pending.directory_fd, pending.temporary_name) ==
            0) {
            set_phase(slot, ReplacementPhase::new_file_named);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// On a network file system the client would rename the open original away
// before the new file takes its name, so the name would be missing for a
// moment to every other client: the original's descriptors, and with them
// the lock, go first, and the name is checked once more by itself.
bool let_go_of_original(PendingReplacement& pending) {
    if (pending.write_fd >= 0) close(pending.write_fd);
    if (pending.read_fd >= 0) close(pending.read_fd);
    pending.write_fd = -1;
    pending.read_fd = -1;
    struct stat now;
    return fstatat(pending.directory_fd, pending.target_base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, pending.original) && same_file_unchanged(identity_of(pending.original), identity_of(now));
}

// What the exchange put under the temporary name is the file that was read,
// unwritten, with its mode, owner and links as they were (its change time
// is the exchange's own now), and no other program opened it for writing
// meanwhile. Another program that saved its own file
// over the name (a rename, which breaks no lease) in the last moment before
// the exchange has handed that file over instead. Only the name needs a
// look of its own: a break of the lease since the last look at it has
// reached the handler by the time the exchange returns, so the count of
// breaks tells it without a call, and the old file is removed right after
// this one look.
bool exchanged_original(const PendingReplacement& pending) {
    struct stat now;
    const struct stat& then = pending.original;
    return fstatat(pending.directory_fd, pending.temporary_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(now, then) && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_mode == then.st_mode &&
           now.st_uid == then.st_uid && now.st_gid == then.st_gid &&
           now.st_nlink == then.st_nlink &&
           (!pending.leased || lease_breaks_taken() == pending.breaks_before_look);
}

// The new file and the old trade names in one step, and then what came out
// from under the name is looked at: the file that was read, as it was read
// (and its lease unbroken), is removed; anything else goes back under its
// name, and the new file is removed. Where the host cannot exchange, or on a
// file system whose exchange would copy the old file up, a plain rename.
Status swap_in(int slot) {
    const PendingReplacement& pending = record_of(slot);
    const int directory = pending.directory_fd;
    const bool exchange = pending.read_fd >= 0 && !pending.file_system.copies_up;
    if (exchange && renameat2(directory, pending.temporary_name, directory, pending.target_base,
                              RENAME_EXCHANGE) == 0) {
        if (exchanged_original(pending)) {
            if (unlinkat(directory, pending.temporary_name, 0) == 0) {
                set_phase(slot, ReplacementPhase::new_file);
            }
            return Status::ok;
        }
        if (renameat2(directory, pending.temporary_name, directory, pending.target_base,
                      RENAME_EXCHANGE) != 0) {
            // The other file stays under the temporary name, never removed.
            set_phase(slot, ReplacementPhase::new_file);
            return Status::failed;
        }
        return Status::changed;
    }
    if (exchange && !lacks_call(errno)) return Status::failed;
    if (renameat(directory, pending.temporary_name, directory, pending.target_base) != 0) {
        return Status::failed;
    }
    set_phase(slot, ReplacementPhase::new_file);
    return Status::ok;
}

// Everything that can fail, and the last look at the original, come before
// the new file gets its name, so the link is followed by nothing but the
// exchange, the one look at what came out and its removal: a kill can leave
// a stray name only at those three. (A change in the moment between the
// look and the exchange is what the exchange's own look sees.) A file
// system whose log keeps no data of a file synced while it had no name gets
// its sync again once the file has one.
Status put_in_place(int slot, bool synced_alone) {
    PendingReplacement& pending = record_of(slot);
    if (!original_still_in_place(pending)) return Status::changed;
    if (!link_temporary(slot)) return Status::failed;
    if (synced_alone && pending.file_system.syncs_unnamed_files_late &&
        fsync(pending.temporary_fd) != 0) {
        return Status::failed;
    }
    if (pending.file_system.network && !let_go_of_original(pending)) return Status::changed;
    return swap_in(slot);
}

// Whether the commit's slots at `i` and `j` are known to rename in one
// directory.
bool same_directory(std::size_t i, std::size_t j) {
    const DirectoryPlace& a = directory_places[i];
    const DirectoryPlace& b = directory_places[j];
    return a.known && b.known && a.device == b.device && a.index == b.index;
}

// Each directory once: a failed sync of it fails every file renamed in it.
void sync_own_directories(const int* slots, Status* results, std::size_t count, bool alone) {
    for (std::size_t i = 0; i < count; ++i) {
        directory_places[i].known = false;
        const PendingReplacement& pending = record_of(slots[i]);
        if (results[i] != Status::ok || !syncs_by_itself(pending, alone)) continue;
        struct stat status;
        if (fstat(pending.directory_fd, &status) == 0) {
            directory_places[i] = {status.st_dev, status.st_ino, true};
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const PendingReplacement& pending = record_of(slots[i]);
        if (results[i] != Status::ok || !syncs_by_itself(pending, alone)) continue;
        bool synced_before = false;
        for (std::size_t j = 0; j < i && !synced_before; ++j) synced_before = same_directory(i, j);
        // One held as a path only cannot be synced: the host gives no way.
        if (synced_before || !pending.directory_syncable) continue;
        if (fsync(pending.directory_fd) == 0) continue;
        for (std::size_t k = i; k < count; ++k) {
            if ((k == i || same_directory(i, k)) && results[k] == Status::ok) {
                results[k] = Status::failed;
            }
        }
    }
}

// What makes the renames durable: the directories synced by themselves, as
// their files were, and one sync of each other file system. A failure fails
// the files it covers, renamed though they are.
void sync_renames(const int* slots, Status* results, std::size_t count) {
    const bool alone = count == 1;
    sync_own_directories(slots, results, count, alone);
    for (std::size_t i = 0; i < count; ++i) {
        if (results[i] != Status::ok) continue;
        const PendingReplacement& pending = record_of(slots[i]);
        if (syncs_by_itself(pending, alone) || synced_with_earlier(slots, results, i)) continue;
        if (syncfs(pending.temporary_fd) != 0) {
            fail_file_system(slots, results, count, pending.original.st_dev);
        }
    }
}

// --- The end: what is left behind goes ----------------------------------

// Async-signal-safe.
void remove_temporary_name(const PendingReplacement& pending) {
    unlinkat(pending.directory_fd, pending.temporary_name, 0);
}

void remove_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    if (phase_of(slot) == ReplacementPhase::new_file_named) remove_temporary_name(pending);
    set_phase(slot, ReplacementPhase::new_file);
    if (pending.temporary_fd >= 0) close(pending.temporary_fd);
    pending.temporary_fd = -1;
}

void end_new_file(int slot, bool replaced) {
    PendingReplacement& pending = record_of(slot);
    if (replaced) {
        // An old file the exchange left under the temporary name goes.
        if (phase_of(slot) == ReplacementPhase::new_file_named) remove_temporary_name(pending);
        // The content was synced; what a close might still report cannot
        // change it.
        close(pending.temporary_fd);
        pending.temporary_fd = -1;
    } else {
        remove_temporary(slot);
    }
    close_record(slot);
}

}  // namespace

}  // namespace platform
