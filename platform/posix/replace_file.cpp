// Replacing a file's content on POSIX without a moment at which the name holds
// an empty or partial file: the new content goes to a temporary file beside
// the original, made in every respect like it (owner, group, extended
// attributes, then mode, so a set-group-ID bit survives), is synced, and is
// renamed over the original. Where such a copy would change what the file is,
// the file itself is emptied and written, as a plain open for writing does.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// The replacement under way. It lives in static storage because the end of
// the process by an interrupt or a fault must find the temporary file to
// remove it; the program has at most one replacement at a time. Replacements
// are made inside stream operations, during which interrupts are held, so
// the record and the file never disagree when an interrupt takes effect.
struct PendingReplacement {
    volatile sig_atomic_t temporary_exists;
    int temporary_fd;
    int original_fd;  // holds the exclusive lock until the end
    // Writing clears set-ID bits and file capabilities; these are given again
    // once the content is in.
    mode_t mode;
    bool set_id_bits;
    bool has_extended_attributes;
    char temporary_name[PATH_MAX];
    char target_name[PATH_MAX];
};

PendingReplacement pending = {0, -1, -1, 0, false, false, {}, {}};

enum class Outcome { replaced, in_place, failed, too_many_open_files };

// The name that a rename must replace: the argument with its symbolic link
// followed, so the link stays a link to the rewritten file.
bool find_target(const char* name, char (&target)[PATH_MAX]) {
    struct stat link_status;
    if (lstat(name, &link_status) != 0) return false;
    if (S_ISLNK(link_status.st_mode)) return realpath(name, target) != nullptr;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof target) return false;
    std::memcpy(target, name, length + 1);
    return true;
}

// "<directory of target>/.rewrite-XXXXXX", the Xs left for mkostemp.
bool make_temporary_template(const char* target, char (&name)[PATH_MAX]) {
    static constexpr char suffix[] = ".rewrite-XXXXXX";
    const char* last_separator = std::strrchr(target, '/');
    const std::size_t directory_length =
        last_separator == nullptr ? 0 : static_cast<std::size_t>(last_separator - target) + 1;
    if (directory_length + sizeof suffix > sizeof name) return false;
    std::memcpy(name, target, directory_length);
    std::memcpy(name + directory_length, suffix, sizeof suffix);
    return true;
}

void remove_temporary() {
    if (pending.temporary_fd >= 0) close(pending.temporary_fd);
    unlink(pending.temporary_name);
    pending.temporary_exists = 0;
    pending.temporary_fd = -1;
}

Outcome create_temporary() {
    if (!make_temporary_template(pending.target_name, pending.temporary_name)) {
        return Outcome::in_place;
    }
    const int fd = mkostemp(pending.temporary_name, O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE) return Outcome::too_many_open_files;
        // A directory that takes no new file leaves writing in place; a full
        // disk or any other failure leaves the file alone.
        return errno == EACCES || errno == EPERM || errno == ENAMETOOLONG ? Outcome::in_place
                                                                          : Outcome::failed;
    }
    pending.temporary_fd = fd;
    pending.temporary_exists = 1;
    return Outcome::replaced;
}

bool give_owner(int fd, const struct stat& original) {
    if (fchown(fd, original.st_uid, original.st_gid) == 0) return true;
    struct stat created;
    return fstat(fd, &created) == 0 && created.st_uid == original.st_uid &&
           created.st_gid == original.st_gid;
}

// Extended attributes carry ACLs and security labels. Fixed buffers bound
// them; a file with more than they take is written in place instead.
bool copy_extended_attributes(int from, int to) {
    char names[16384];
    const ssize_t names_length = flistxattr(from, names, sizeof names);
    if (names_length < 0) return errno == ENOTSUP;
    pending.has_extended_attributes = names_length > 0;
    char value[65536];
    for (ssize_t at = 0; at < names_length;) {
        const char* name = names + at;
        const ssize_t value_length = fgetxattr(from, name, value, sizeof value);
        if (value_length < 0) return false;
        if (fsetxattr(to, name, value, static_cast<std::size_t>(value_length), 0) != 0) {
            return false;
        }
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
    return true;
}

// The mode as it is, set-ID bits included: a group this user is not in
// makes the host drop the set-group-ID bit without a word.
bool give_mode(int fd) {
    if (fchmod(fd, pending.mode) != 0) return false;
    if (!pending.set_id_bits) return true;
    struct stat given;
    return fstat(fd, &given) == 0 && (given.st_mode & 07777) == pending.mode;
}

Outcome prepare_temporary(const struct stat& original) {
    const Outcome created = create_temporary();
    if (created != Outcome::replaced) return created;
    const int fd = pending.temporary_fd;
    pending.mode = original.st_mode & 07777;
    pending.set_id_bits = (pending.mode & (S_ISUID | S_ISGID)) != 0;
    if (give_owner(fd, original) && copy_extended_attributes(pending.original_fd, fd) &&
        give_mode(fd)) {
        return Outcome::replaced;
    }
    remove_temporary();
    return Outcome::in_place;
}

Status write_in_place(int fd, const struct stat& original, Handle* handle, HandleKind* kind) {
    if (S_ISREG(original.st_mode) && original.st_size != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return Status::failed;
    }
    *handle = fd;
    *kind = kind_of(original);
    return Status::ok;
}

void forget_original() {
    close(pending.original_fd);
    pending.original_fd = -1;
}

}  // namespace

void remove_pending_temporary() {
    if (pending.temporary_exists) unlink(pending.temporary_name);
}

Status open_replacement(const char* qualified_name, Handle* handle, HandleKind* kind) {
    // Opening the file itself for writing comes first: a file this process may
    // not write is left as it is, before anything is created.
    const int fd = open(qualified_name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Gone since it was read: made anew, as a plain open for writing would.
        if (errno == ENOENT) return open_file(qualified_name, Access::write, handle, kind);
        return status_of_open_error(errno);
    }
    struct stat original;
    if (fstat(fd, &original) != 0) {
        close(fd);
        return Status::failed;
    }
    const Status locked = lock_for(fd, Access::write);
    if (locked != Status::ok) {
        close(fd);
        return locked;
    }
    if (!S_ISREG(original.st_mode) || original.st_nlink != 1 ||
        !find_target(qualified_name, pending.target_name)) {
        return write_in_place(fd, original, handle, kind);
    }

    pending.original_fd = fd;
    switch (prepare_temporary(original)) {
        case Outcome::replaced:
            *handle = pending.temporary_fd;
            *kind = HandleKind::disk_file;
            return Status::ok;
        case Outcome::in_place:
            pending.original_fd = -1;
            return write_in_place(fd, original, handle, kind);
        case Outcome::too_many_open_files:
            forget_original();
            return Status::too_many_open_files;
        case Outcome::failed:
            break;
    }
    forget_original();
    return Status::failed;
}

Status commit_replacement(Handle handle) {
    if (handle != pending.temporary_fd || !pending.temporary_exists) return close_file(handle);
    const int fd = pending.temporary_fd;
    // The write took away what a writer may not keep; it is given again, and
    // the sync makes it durable with the content.
    bool replaced = (!pending.has_extended_attributes ||
                     copy_extended_attributes(pending.original_fd, fd)) &&
                    (!pending.set_id_bits || give_mode(fd));
    replaced = replaced && fsync(fd) == 0;
    if (replaced) {
        replaced = close(pending.temporary_fd) == 0;
        pending.temporary_fd = -1;
        replaced = replaced && rename(pending.temporary_name, pending.target_name) == 0;
        if (replaced) pending.temporary_exists = 0;
    }
    if (!replaced) remove_temporary();
    forget_original();
    return replaced ? Status::ok : Status::failed;
}

void abandon_replacement(Handle handle) {
    if (handle != pending.temporary_fd || !pending.temporary_exists) {
        close_file(handle);
        return;
    }
    remove_temporary();
    forget_original();
}

}  // namespace platform
