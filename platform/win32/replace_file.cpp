// Replacing a file's content on Windows without a moment at which the name
// holds an empty or partial file, or no file at all. The folders on the way
// are checked by the link rule and held (path_links.cpp). The file itself is
// opened first and must be the one that was read, unchanged; it is held
// until the rename, so nobody else writes it, and held for deletion too,
// shared with nobody, from the check of the right to rename it to the
// moment before the rename, so nobody renames, deletes or replaces it
// (doc/windows.md tells how narrow the rest is). The new content goes to
// a temporary file beside it, named from the file's final long name in its
// `\\?\` form (so no name the rules accept is too long for it, a short 8.3
// name never becomes the file's name, and a name such as `nul.txt` reached
// through `\\?\` stays a file). That file is made like the original from
// its first byte (like_original.cpp), is flushed to disk, and takes the
// name in one rename from its own handle (put_in_place.cpp). Only where a
// right or a capability is missing (more than one link, not a disk file, a
// directory that takes no new file, security or attributes the new file
// cannot take) is the file itself written in place, and emptied only once
// the room for its new content is claimed; any other failure leaves the
// file as it was.

#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <cwchar>

#include "platform/platform.h"
#include "platform/replacement_policy.h"
#include "platform/replacement_protocol.h"
#include "platform/win32/like_original.h"
#include "platform/win32/put_in_place.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

// Room for a name in the `\\?\` form the wide functions take, the longest
// the host allows, its zero included.
constexpr std::size_t long_name_room = 32768;

// FILE_SUPPORTS_POSIX_UNLINK_RENAME, which these headers lack.
constexpr DWORD posix_rename_flag = 0x00000400;

// This host holds one replacement at a time, in the protocol's first slot
// (replacement_protocol.h), whose phase tells where it stands.
constexpr int the_slot = 0;

ReplacementPhase phase() { return phase_of(the_slot); }

// The replacement under way, in static storage because the end of the
// process by a console break or a fault must find the temporary file to
// remove it (remove_pending_temporary). Replacements run inside stream
// operations, during which interrupts are held, so the record and the
// directory agree when an interrupt takes effect.
struct PendingReplacement {
    bool disk_file;
    HANDLE original;      // held to the rename: nobody else writes the file
    // The original again, for deletion and without sharing that right, from
    // the check of the right up to the moment before the rename: nobody
    // renames, deletes or replaces it, and the name leads to it.
    HANDLE guard;
    HANDLE temporary_handle;
    FileIdentity read;    // the file as it was read
    DWORD links;
    wchar_t target[long_name_room];
    wchar_t temporary[long_name_room];
};

PendingReplacement pending = {};

// How a step that failed with `error` ends, by the one rule: for want of a
// right the file is written in place, otherwise it is left alone.
StepEnd after(DWORD error) { return after_failure(status_of_error(error)); }

void close_guard() {
    if (pending.guard != INVALID_HANDLE_VALUE) CloseHandle(pending.guard);
    pending.guard = INVALID_HANDLE_VALUE;
}

void close_original() {
    close_guard();
    if (pending.original != INVALID_HANDLE_VALUE) CloseHandle(pending.original);
    pending.original = INVALID_HANDLE_VALUE;
}

void close_record() {
    if (pending.temporary_handle != INVALID_HANDLE_VALUE) CloseHandle(pending.temporary_handle);
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    close_original();
    release_held_path();
    set_phase(the_slot, ReplacementPhase::unused);
}

// The same file as `then`, unchanged since.
bool is_as_read(const FileIdentity& now) { return same_file_unchanged(pending.read, now); }

// --- the file itself -------------------------------------------------------

// The file must be writable, free of other writers, and the one that was
// read, unchanged; a missing name is never created. Others may read it, and
// the rename may replace it while it is held.
Status open_original(const char* name, const FileIdentity& read) {
    const HANDLE file =
        open_letting_others_read(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE) return status_of_last_error();
    pending.original = file;
    pending.read = read;
    FileIdentity now;
    if (identify_file(handle_from(file), &now) != Status::ok) return Status::failed;
    if (!is_as_read(now)) return Status::changed;
    pending.disk_file = now.disk_file;
    pending.links = 1;
    if (now.disk_file) {
        // The read-only attribute says the file is not to be written, even
        // where a privilege lets the open pass (a backup right; a host that
        // maps it onto permissions its superuser ignores).
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(file, &information)) return Status::failed;
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return Status::missing_right;
        pending.links = information.nNumberOfLinks;
    }
    return Status::ok;
}

// The name the new content must go under: the file's final long name, not
// the name as typed; it must lead to the file itself, not to a sibling the
// host took it for.
StepEnd find_target() {
    const DWORD length = GetFinalPathNameByHandleW(pending.original, pending.target, long_name_room,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Without it the new file would have no name to go under but the one
    // typed, which may be a short name or one the host took for a sibling;
    // writing in place is no answer to that either.
    if (length == 0) return StepEnd::leave_alone;
    // The temporary name must fit too; a name that long is one the host
    // could not take anyway.
    if (length + temporary_letters + sizeof temporary_prefix >= long_name_room ||
        std::wcsrchr(pending.target, L'\\') == nullptr) {
        return after(ERROR_FILENAME_EXCED_RANGE);
    }
    FileIdentity at_name;
    if (!identity_at(pending.target, &at_name)) return after(GetLastError());
    return is_as_read(at_name) ? StepEnd::done : StepEnd::leave_alone;
}

// The rename replaces the file: whether this user may is asked of the host
// by opening the name for that right alone.
StepEnd check_rename_right() {
    const HANDLE probe = CreateFileW(pending.target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return after(GetLastError());
    CloseHandle(probe);
    return StepEnd::done;
}

// From here to the rename the original is held for deletion, sharing that
// right with nobody, through the same file's handle, not its name. The
// right was just granted, so a refusal is another program's holding it for
// deletion (renaming or replacing it), and leaves it alone.
StepEnd guard_original() {
    pending.guard = ReOpenFile(pending.original, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    return pending.guard != INVALID_HANDLE_VALUE ? StepEnd::done : StepEnd::leave_alone;
}

StepEnd read_likeness() {
    const DWORD error = read_original_likeness(pending.original);
    return error == 0 ? StepEnd::done : after(error);
}

// --- the new file ----------------------------------------------------------

// "<the file's directory>\.rewrite-<16 hex digits>".
bool make_temporary_name() {
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
    const wchar_t* last_separator = std::wcsrchr(pending.target, L'\\');
    const int directory_length = static_cast<int>(last_separator - pending.target) + 1;
    std::swprintf(pending.temporary, long_name_room, L"%.*ls%hs%08x%08x", directory_length, pending.target,
                  temporary_prefix, high, low);
    static_assert(temporary_letters == 16, "two rand_s values make the 16 digits");
    return true;
}

StepEnd create_temporary() {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        if (!make_temporary_name()) return StepEnd::leave_alone;
        HANDLE created = INVALID_HANDLE_VALUE;
        const DWORD error = create_like_original(pending.target, pending.temporary, &created);
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
        if (error != 0) return after(error);
        pending.temporary_handle = created;
        // Named from its creation on: an end from now on removes it.
        set_phase(the_slot, ReplacementPhase::new_file_named);
        return StepEnd::done;
    }
    return StepEnd::leave_alone;
}

// Closes the temporary file if it is open, then removes it.
void remove_temporary() {
    if (pending.temporary_handle != INVALID_HANDLE_VALUE) CloseHandle(pending.temporary_handle);
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    DeleteFileW(pending.temporary);
    set_phase(the_slot, ReplacementPhase::new_file);
}

StepEnd copy_streams() {
    const DWORD error = copy_named_streams(pending.target, pending.temporary);
    if (error == 0) return StepEnd::done;
    remove_temporary();
    return after(error);
}

// The new file, like the original in all but its bytes, beside it.
StepEnd prepare_new_file() {
    StepEnd step = find_target();
    if (step == StepEnd::done) step = check_rename_right();
    if (step == StepEnd::done) step = guard_original();
    if (step == StepEnd::done) step = read_likeness();
    if (step == StepEnd::done) step = create_temporary();
    if (step == StepEnd::done) step = copy_streams();
    return step;
}

// --- writing in place ------------------------------------------------------

Status begin_in_place(Handle* handle, HandleKind* kind, ReplacementPhase* reached) {
    // The guard is for the rename; a file written in place needs none.
    close_guard();
    *handle = handle_from(pending.original);
    *kind = kind_of(pending.original);
    *reached = ReplacementPhase::in_place_waiting;
    return Status::ok;
}

// The emptying: from the moment the old content goes until the new one is
// flushed, an interrupt waits.
bool empty_for(std::uint64_t size) {
    if (!resize_file(pending.original, size)) return false;
    hold_interrupts();
    set_phase(the_slot, ReplacementPhase::in_place_writing);
    return true;
}

// The end of the replacement, whichever way.
void end_replacement() {
    const bool emptied = phase() == ReplacementPhase::in_place_writing;
    close_record();
    if (emptied) release_interrupts();
}

Status commit_in_place() {
    bool written = true;
    if (pending.disk_file) {
        // Nothing was written: the new content is empty. Otherwise the file
        // ends where its new content does.
        written = phase() == ReplacementPhase::in_place_writing ? SetEndOfFile(pending.original) != 0
                                                                : empty_for(0);
        written = FlushFileBuffers(pending.original) != 0 && written;
    }
    const bool closed = CloseHandle(pending.original) != 0;
    pending.original = INVALID_HANDLE_VALUE;
    end_replacement();
    return written && closed ? Status::ok : Status::failed;
}

// --- the rename ------------------------------------------------------------

// The file held is the one that was read, as it was read, seen through its
// own handle: while the guard is held, the name leads to it.
bool held_original_unchanged() {
    FileIdentity now;
    return identify_file(handle_from(pending.original), &now) == Status::ok && is_as_read(now);
}

// The name leads to the file that was read, as it was read: for a file no
// longer held.
bool name_leads_to_original() {
    FileIdentity at_name;
    return identity_at(pending.target, &at_name) && is_as_read(at_name);
}

// The new file takes the name in one rename, which opens the original for
// deletion itself: so the guard goes at the last moment before it, once the
// file held is seen to be the one that was read. The volume says whether
// the rename can replace a file this process still holds open for writing
// (the rename with POSIX semantics), so that nobody writes it up to the
// rename; where it cannot, that handle goes too and the classic rename,
// which refuses a file anyone holds open, follows at once. A volume that
// says so and refuses all the same has left the file unguarded since: it
// is looked at once more, by its name, before the classic rename.
bool rename_over_original() {
    if (!held_original_unchanged()) return false;
    const bool held_rename = (original_volume_flags() & posix_rename_flag) != 0;
    close_guard();
    if (held_rename) {
        if (rename_over_held_original(pending.temporary_handle, pending.target) == 0) return true;
        close_original();
        if (!name_leads_to_original()) return false;
    } else {
        close_original();
    }
    return rename_over_closed_original(pending.temporary_handle, pending.target) == 0;
}

// Every step that can fail comes before the rename, and the rename is made
// from the new file's handle: up to it the old content is in place and the
// temporary file is removed on failure; from it on the name holds the new
// content. The rights the rename needs were asked of the host when the
// replacement began, so a failure here is another program's doing or the
// host's, and leaves the file alone. A flush after the rename that fails
// undoes nothing, but the new content may not outlast a power cut, so the
// replacement is reported failed.
Status commit_temporary() {
    const bool replaced = FlushFileBuffers(pending.temporary_handle) && rename_over_original();
    bool durable = false;
    if (replaced) {
        set_phase(the_slot, ReplacementPhase::new_file);
        durable = make_name_durable(pending.temporary_handle, pending.target) == 0;
    } else {
        remove_temporary();
    }
    end_replacement();
    return replaced && durable ? Status::ok : Status::failed;
}

// The first write to a file rewritten in place empties it, once its room is
// claimed; any other handle passes at once.
Status before_write(HANDLE handle, std::size_t size) {
    if (phase() != ReplacementPhase::in_place_waiting || handle != pending.original || !pending.disk_file) {
        return Status::ok;
    }
    // The file takes its new size before its old content goes: a disk
    // without room for it leaves the file whole.
    return empty_for(size) ? Status::ok : Status::failed;
}

}  // namespace

Status write_replacement(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    const Status ready = before_write(handle_of(handle), size);
    if (ready != Status::ok) return ready;
    return write_file(handle, from, size, accepted);
}

void remove_pending_temporary() {
    if (phase() == ReplacementPhase::new_file_named) DeleteFileW(pending.temporary);
}

Status host_open_replacement(int slot, Handle read_handle, const TargetName& target,
                             const FileIdentity& read, Handle* handle, HandleKind* kind,
                             ReplacementPhase* reached) {
    // The read's share mode would stand against the write; the host has
    // handles enough, so a failed open lets it go too.
    close_file(read_handle);
    if (slot != the_slot) return Status::failed;
    char full[qualified_name_size];
    const char* qualified_name = target.name;
    if (target.in_directory) {
        if (!full_name_of_entry(target.directory, target.name, full, sizeof full)) return Status::failed;
        qualified_name = full;
    }
    pending.original = INVALID_HANDLE_VALUE;
    pending.guard = INVALID_HANDLE_VALUE;
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    if (!hold_path_without_foreign_links(qualified_name)) return Status::failed;
    const Status opened = open_original(qualified_name, read);
    if (opened != Status::ok) {
        close_record();
        // The read's handle is closed already: out of handles, there is no
        // read left to try once more with, so it is a failure like another.
        return opened == Status::too_many_open_files ? Status::failed : opened;
    }
    // A new file would part a file from its other links, and a device or a
    // pipe cannot be copied at all.
    if (!pending.disk_file || pending.links != 1) return begin_in_place(handle, kind, reached);
    const StepEnd end = prepare_new_file();
    if (end == StepEnd::done) {
        *handle = handle_from(pending.temporary_handle);
        *kind = HandleKind::disk_file;
        *reached = ReplacementPhase::new_file_named;
        return Status::ok;
    }
    if (end == StepEnd::in_place) return begin_in_place(handle, kind, reached);
    close_record();
    // Told as the Linux host tells it: a file changed or gone from under its
    // name, a right missing to write it at all. The read's handle is let go
    // already, so out of handles is no retry but a failure.
    const Status status = status_of(end);
    return status == Status::too_many_open_files ? Status::failed : status;
}

void host_commit_new_files(const int*, Status* results, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) results[i] = commit_temporary();
}

Status host_commit_in_place(int) { return commit_in_place(); }

void host_abandon(int) {
    if (is_new_file(phase())) remove_temporary();
    end_replacement();
}

}  // namespace platform
