// Replacing a file's content on Windows without a moment at which the name
// holds an empty or partial file. The file itself is opened first and must
// be the one that was read, unchanged; it is held until the end, so nobody
// else writes it. The new content goes to a temporary file beside it, named
// from the file's final long name in its `\\?\` form (so no name the rules
// accept is too long for it, a short 8.3 name never becomes the file's name,
// and a name such as `nul.txt` reached through `\\?\` stays a file), is
// flushed to disk, and the host's replace puts it under the name, keeping
// the file's attributes and security (put_in_place.cpp settles a replace
// that stops halfway). Only where a right or a capability is missing
// (more than one link, not a disk file, a directory that takes no new file,
// security the new file cannot take) is the file itself written in place,
// and emptied only once the room for its new content is claimed; any other
// failure leaves the file as it was.

#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <cwchar>

#include "platform/platform.h"
#include "platform/replacement_policy.h"
#include "platform/win32/put_in_place.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

// Room for a name in the `\\?\` form the wide functions take, the longest
// the host allows, its zero included.
constexpr std::size_t long_name_room = 32768;

constexpr wchar_t temporary_prefix[] = L".rewrite-";
constexpr int random_digits = 16;
constexpr wchar_t backup_suffix[] = L".old";
constexpr wchar_t kept_new_suffix[] = L".rewrite-new";
constexpr wchar_t kept_old_suffix[] = L".rewrite-old";
// The longest ending any of the names adds to the file's own name.
constexpr std::size_t longest_suffix = sizeof kept_old_suffix / sizeof(wchar_t) - 1;

// Fresh temporary names tried before a directory crowded with them is given
// up.
constexpr int temporary_name_attempts = 16;

// Bytes copied at a time when the new content is written in place after all.
constexpr DWORD copy_chunk = 4096;

// The replacement under way, in static storage because the end of the
// process by a console break or a fault must find the temporary file to
// remove it (remove_pending_temporary); there is at most one at a time.
// Replacements run inside stream operations, during which interrupts are
// held, so the record and the directory agree when an interrupt takes effect.
struct PendingReplacement {
    volatile LONG temporary_exists;  // the temporary file is only a copy, and may go
    bool active;
    bool in_place;
    bool emptied;         // in place: the old content is gone
    bool disk_file;
    HANDLE original;      // held to the end: nobody else writes the file
    HANDLE temporary_handle;
    FileIdentity read;    // the file as it was read
    FileNumber old_file;
    FileNumber new_file;
    DWORD links;
    wchar_t target[long_name_room];
    wchar_t temporary[long_name_room];
    wchar_t backup[long_name_room];
    wchar_t kept_new[long_name_room];
    wchar_t kept_old[long_name_room];
};

PendingReplacement pending = {};

// A copy buffer, static so that the replacement runs on a small stack; it
// holds nothing between calls.
char copy_buffer[copy_chunk];

// How a failed step ends, by the one rule: for want of a right the file is
// written in place, otherwise it is left alone.
enum class Step { done, in_place, leave_alone };

Step after(DWORD error) {
    return after_failed_step(classify_error(error)) == AfterFailure::write_in_place ? Step::in_place
                                                                                    : Step::leave_alone;
}

void forget() {
    if (pending.temporary_handle != nullptr && pending.temporary_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(pending.temporary_handle);
    }
    if (pending.original != nullptr && pending.original != INVALID_HANDLE_VALUE) CloseHandle(pending.original);
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    pending.original = INVALID_HANDLE_VALUE;
    pending.temporary_exists = 0;
    pending.active = false;
    pending.in_place = false;
    pending.emptied = false;
}

// Closes the temporary file if it is open, then removes it.
void remove_temporary() {
    if (pending.temporary_handle != INVALID_HANDLE_VALUE) CloseHandle(pending.temporary_handle);
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    DeleteFileW(pending.temporary);
    pending.temporary_exists = 0;
}

FileNumber number_of(const FileIdentity& identity) {
    return {identity.volume, identity.index, identity.size, identity.modified};
}

// --- the file itself -------------------------------------------------------

// The file must be writable, free of other writers, and the one that was
// read, unchanged; a missing name is never created. Others may read it, and
// the replace may rename it while it is held.
Status open_original(const char* name, const FileIdentity& read) {
    const HANDLE file =
        open_letting_others_read(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE) return status_of_last_error();
    pending.original = file;
    FileIdentity now;
    if (identify_file(handle_from(file), &now) != Status::ok || !same_file_unchanged(read, now)) {
        forget();
        return Status::failed;
    }
    pending.read = read;
    pending.old_file = number_of(now);
    pending.disk_file = now.disk_file;
    pending.links = 1;
    BY_HANDLE_FILE_INFORMATION information;
    if (now.disk_file) {
        // The read-only attribute says the file is not to be written, even
        // where a privilege lets the open pass (a backup right; a host that
        // maps it onto permissions its superuser ignores).
        if (!GetFileInformationByHandle(file, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            forget();
            return Status::failed;
        }
        pending.links = information.nNumberOfLinks;
    }
    pending.active = true;
    return Status::ok;
}

// The replace renames the file: whether this user may is asked of the host
// by opening the name for that right alone.
Step check_rename_right(const char* name) {
    const HANDLE probe = CreateFileA(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return after(GetLastError());
    CloseHandle(probe);
    return Step::done;
}

// The name the new content must go under: the file's final long name, not
// the name as typed.
Step find_target() {
    const DWORD length = GetFinalPathNameByHandleW(pending.original, pending.target, long_name_room,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return after(GetLastError());
    // Every name made from it must fit too; a name that long is one the host
    // could not take anyway.
    if (length + longest_suffix >= long_name_room || std::wcsrchr(pending.target, L'\\') == nullptr) {
        return after(ERROR_FILENAME_EXCED_RANGE);
    }
    // The name found must lead to the file itself, not to a sibling the
    // host took it for.
    FileNumber at_name;
    if (!file_number_of(pending.target, &at_name)) return after(GetLastError());
    if (!(at_name == pending.old_file)) return Step::leave_alone;
    std::swprintf(pending.kept_new, long_name_room, L"%ls%ls", pending.target, kept_new_suffix);
    std::swprintf(pending.kept_old, long_name_room, L"%ls%ls", pending.target, kept_old_suffix);
    return Step::done;
}

// --- the temporary file ----------------------------------------------------

// "<the file's directory>\.rewrite-<16 hex digits>", and the backup name
// with ".old" after it.
bool make_temporary_names() {
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
    const wchar_t* last_separator = std::wcsrchr(pending.target, L'\\');
    const int directory_length = static_cast<int>(last_separator - pending.target) + 1;
    std::swprintf(pending.temporary, long_name_room, L"%.*ls%ls%08x%08x", directory_length, pending.target,
                  temporary_prefix, high, low);
    std::swprintf(pending.backup, long_name_room, L"%ls%ls", pending.temporary, backup_suffix);
    static_assert(random_digits == 16, "two rand_s values make the 16 digits");
    return true;
}

Step create_temporary() {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        if (!make_temporary_names()) return Step::leave_alone;
        SECURITY_ATTRIBUTES not_inherited = {sizeof not_inherited, nullptr, FALSE};
        // Shared for deletion, so that a console break can remove it while
        // it is open.
        const HANDLE created = CreateFileW(pending.temporary, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE,
                                           &not_inherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return after(error);
        }
        pending.temporary_handle = created;
        pending.temporary_exists = 1;
        return Step::done;
    }
    return Step::leave_alone;
}

// --- writing in place ------------------------------------------------------

Status begin_in_place(Handle* handle, HandleKind* kind) {
    pending.in_place = true;
    *handle = handle_from(pending.original);
    *kind = kind_of(pending.original);
    return Status::ok;
}

// The emptying: from the moment the old content goes until the new one is
// flushed, an interrupt waits.
bool empty_for(std::uint64_t size) {
    if (!resize_file(pending.original, size)) return false;
    hold_interrupts();
    pending.emptied = true;
    return true;
}

// The end of the replacement, whichever way.
void end_replacement() {
    const bool emptied = pending.emptied;
    forget();
    if (emptied) release_interrupts();
}

Status commit_in_place() {
    bool written = true;
    if (pending.disk_file) {
        // Nothing was written: the new content is empty. Otherwise the file
        // ends where its new content does.
        written = pending.emptied ? SetEndOfFile(pending.original) != 0 : empty_for(0);
        written = FlushFileBuffers(pending.original) != 0 && written;
    }
    const bool closed = CloseHandle(pending.original) != 0;
    pending.original = INVALID_HANDLE_VALUE;
    end_replacement();
    return written && closed ? Status::ok : Status::failed;
}

// The replace could not be made for want of a right, after the new content
// was written to the temporary file: it is copied into the file itself.
bool copy_temporary_in_place() {
    SECURITY_ATTRIBUTES not_inherited = {sizeof not_inherited, nullptr, FALSE};
    const HANDLE source = CreateFileW(pending.temporary, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      &not_inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    bool copied = GetFileSizeEx(source, &size) && empty_for(static_cast<std::uint64_t>(size.QuadPart));
    for (DWORD got = 1; copied && got > 0;) {
        DWORD put = 0;
        copied = ReadFile(source, copy_buffer, copy_chunk, &got, nullptr) &&
                 (got == 0 || (WriteFile(pending.original, copy_buffer, got, &put, nullptr) && put == got));
    }
    CloseHandle(source);
    return copied && FlushFileBuffers(pending.original);
}

// --- the replace -----------------------------------------------------------

// The name still leads to the file that was read, and that file is as it
// was read.
bool original_still_in_place() {
    FileIdentity now;
    FileNumber at_name;
    return identify_file(handle_from(pending.original), &now) == Status::ok &&
           same_file_unchanged(pending.read, now) && file_number_of(pending.target, &at_name) &&
           at_name == pending.old_file;
}

// A step before the replace failed: the old content is in place and the
// temporary file holds the new one.
Status fail_before_replace(DWORD error) {
    const bool in_place = after(error) == Step::in_place && copy_temporary_in_place();
    remove_temporary();
    end_replacement();
    return in_place ? Status::ok : Status::failed;
}

Status commit_temporary() {
    if (!FlushFileBuffers(pending.temporary_handle)) return fail_before_replace(GetLastError());
    const bool closed = CloseHandle(pending.temporary_handle) != 0;
    const DWORD close_error = GetLastError();
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    if (!closed) return fail_before_replace(close_error);
    // The new content as it is now tells the temporary file from any other.
    if (!file_number_of(pending.temporary, &pending.new_file)) return fail_before_replace(GetLastError());
    if (!original_still_in_place()) return fail_before_replace(ERROR_FILE_NOT_FOUND);
    // The backup name is ours by its digits; a file that took it anyway is
    // not overwritten.
    if (GetFileAttributesW(pending.backup) != INVALID_FILE_ATTRIBUTES) return fail_before_replace(ERROR_FILE_EXISTS);

    // From here the temporary file may be the only copy of the new content,
    // and nothing removes it unless the name holds the old one.
    pending.temporary_exists = 0;
    const ReplacementNames names = {pending.target, pending.temporary, pending.backup, pending.kept_new,
                                    pending.kept_old};
    const PutOutcome outcome = put_in_place(names, pending.old_file, pending.new_file, host_replace);
    switch (outcome.result) {
        case PutResult::replaced:
            end_replacement();
            return Status::ok;
        case PutResult::old_in_place:
            return fail_before_replace(outcome.error);
        case PutResult::kept_beside:
            break;
    }
    end_replacement();
    return Status::failed;
}

// The handle that holds the new content of the replacement under way.
bool is_pending(Handle handle) {
    if (!pending.active) return false;
    return handle_of(handle) == (pending.in_place ? pending.original : pending.temporary_handle);
}

}  // namespace

Status before_write(HANDLE handle, std::size_t size) {
    if (!pending.active || !pending.in_place || handle != pending.original || pending.emptied ||
        !pending.disk_file) {
        return Status::ok;
    }
    // The file takes its new size before its old content goes: a disk
    // without room for it leaves the file whole.
    return empty_for(size) ? Status::ok : Status::failed;
}

void remove_pending_temporary() {
    if (pending.temporary_exists) DeleteFileW(pending.temporary);
}

Status open_replacement(Handle read_handle, const char* qualified_name, const FileIdentity& read,
                        Handle* handle, HandleKind* kind) {
    // The read's share mode would stand against the write; the host has
    // handles enough, so a failed open lets it go too.
    close_file(read_handle);
    if (pending.active) return Status::failed;
    pending.original = INVALID_HANDLE_VALUE;
    pending.temporary_handle = INVALID_HANDLE_VALUE;
    const Status opened = open_original(qualified_name, read);
    if (opened != Status::ok) return opened;
    // A new file would part a file from its other links, and a device or a
    // pipe cannot be copied at all.
    if (!pending.disk_file || pending.links != 1) return begin_in_place(handle, kind);
    Step step = check_rename_right(qualified_name);
    if (step == Step::done) step = find_target();
    if (step == Step::done) step = create_temporary();
    switch (step) {
        case Step::done:
            *handle = handle_from(pending.temporary_handle);
            *kind = HandleKind::disk_file;
            return Status::ok;
        case Step::in_place:
            return begin_in_place(handle, kind);
        case Step::leave_alone:
            break;
    }
    forget();
    return Status::failed;
}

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
    if (!pending.in_place) remove_temporary();
    end_replacement();
}

}  // namespace platform
