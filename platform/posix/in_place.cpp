// Writing the file itself, where a replacement lacks a right or a
// capability: a file with more links than one, a device, a pipe, or one
// whose new file this user could not make like it. Nothing of the old
// content changes until the new content is sure to fit, and the file is
// still the one that was read; from the first write until the new content
// is synced, interrupts wait.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/posix/replacement_record.h"

namespace platform {

namespace {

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
    if (!lacks_feature(errno) && errno != ENOSYS) return Room::none;
    return free_room_takes(fd, size) ? Room::there : Room::none;
}

bool unchanged_since_read(const PendingReplacement& pending, int fd) {
    struct stat now;
    return fstat(fd, &now) == 0 &&
           same_file_unchanged(identity_of(pending.original), identity_of(now));
}

// The first write: with its room reserved, the new content is written over
// the old and the rest cut off at the commit; otherwise the file is emptied
// first.
Status begin_in_place_write(int slot, int fd, std::size_t size) {
    PendingReplacement& pending = record_of(slot);
    if (!within_size_limit(size) || !unchanged_since_read(pending, fd)) return Status::failed;
    const Room room = make_room(fd, size);
    if (room == Room::none) return Status::failed;
    hold_interrupts();
    set_phase(slot, ReplacementPhase::in_place_writing);
    pending.cut_at_commit = room == Room::reserved;
    if (!pending.cut_at_commit && pending.original.st_size != 0 && ftruncate(fd, 0) != 0) {
        return Status::failed;
    }
    return Status::ok;
}

// The file opened for writing without waiting on another program: a file
// under a lease or in use as a running program is left alone at once. A
// file system's copy-up at that open (overlayfs) changes the file's change
// time, and nothing else: that is no other program's write.
Status open_for_writing(PendingReplacement& pending, const TargetName& target) {
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    int fd = open_target(target, flags | O_NONBLOCK);
    // A pipe with no reader yet waits for one, as its reading did for a writer.
    if (fd < 0 && errno == ENXIO) fd = open_target(target, flags);
    if (fd < 0) {
        if (errno == EWOULDBLOCK || errno == ETXTBSY) return Status::sharing_conflict;
        const Status status = status_of_error(errno);
        return status == Status::missing_right ? status : Status::failed;
    }
    struct stat now;
    const bool same = fstat(fd, &now) == 0 && same_inode(now, pending.original);
    const bool copied_up = same && pending.file_system.copies_up &&
                           now.st_size == pending.original.st_size &&
                           now.st_mtim.tv_sec == pending.original.st_mtim.tv_sec &&
                           now.st_mtim.tv_nsec == pending.original.st_mtim.tv_nsec;
    if (same && S_ISBLK(now.st_mode)) {
        close(fd);
        return Status::failed;
    }
    if (!same || !(copied_up || same_file_unchanged(identity_of(pending.original),
                                                    identity_of(now)))) {
        close(fd);
        return Status::changed;
    }
    if (!clear_nonblocking(fd)) {
        close(fd);
        return Status::failed;
    }
    pending.original = now;
    pending.write_fd = fd;
    return Status::ok;
}

// The first write to a file that is rewritten in place begins its rewrite,
// once it is sure that `size` bytes fit within the file-size limit and on
// the disk (reserved there where the file system can) and that the file is
// still the one that was read; the file then stays under held interrupts
// until its replacement is committed or abandoned. A new file's handle
// passes at once.
Status before_write(int fd, std::size_t size) {
    const int slot = slot_of(fd);
    if (slot < 0 || is_new_file(phase_of(slot)) || !S_ISREG(record_of(slot).original.st_mode)) {
        return Status::ok;
    }
    if (phase_of(slot) == ReplacementPhase::in_place_waiting) {
        const Status begun = begin_in_place_write(slot, fd, size);
        if (begun != Status::ok) return begun;
    }
    record_of(slot).new_size += size;
    return Status::ok;
}

}  // namespace

Status write_replacement(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    const Status ready = before_write(static_cast<int>(handle), size);
    if (ready != Status::ok) return ready;
    return write_file(handle, from, size, accepted);
}

Status begin_in_place(int slot, const TargetName& target, Handle* handle, HandleKind* kind,
                      ReplacementPhase* phase) {
    PendingReplacement& pending = record_of(slot);
    // The lease would stand against this very open; from here the file's
    // identity alone tells another program's write.
    if (pending.read_fd >= 0) release_lease(pending.read_fd);
    if (pending.write_fd < 0) {
        const Status opened = open_for_writing(pending, target);
        if (opened != Status::ok) {
            close_record(slot);
            return opened;
        }
    }
    if (S_ISREG(pending.original.st_mode)) {
        // A capability that could not be read, or privileges this user could
        // not give back after the write, leave the file as it is.
        if (read_capability(pending) != StepEnd::done || !may_give_back_privileges(pending)) {
            close_record(slot);
            return Status::missing_right;
        }
    }
    *handle = pending.write_fd;
    *kind = kind_of(pending.original);
    *phase = ReplacementPhase::in_place_waiting;
    return Status::ok;
}

Status host_commit_in_place(int slot) {
    PendingReplacement& pending = record_of(slot);
    const int fd = pending.write_fd;
    const bool writing = phase_of(slot) == ReplacementPhase::in_place_writing;
    bool written = true;
    if (S_ISREG(pending.original.st_mode)) {
        // Nothing was written: the new content is empty.
        if (!writing) written = before_write(fd, 0) == Status::ok;
        if (written && pending.cut_at_commit) {
            written = ftruncate(fd, static_cast<off_t>(pending.new_size)) == 0;
        }
        written = written && give_back_privileges(pending, fd, false) && fsync(fd) == 0;
    }
    const bool held = phase_of(slot) == ReplacementPhase::in_place_writing;
    close_record(slot);
    if (held) release_interrupts();
    return written ? Status::ok : Status::failed;
}

}  // namespace platform
