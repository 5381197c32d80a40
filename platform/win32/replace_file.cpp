// Replacing a file's content on Windows without a moment at which the name
// holds an empty or partial file: the new content goes to a temporary file
// beside the original, is flushed to disk, and the host's replace puts it in
// the original's place in one step, keeping the original's attributes and
// security. Where that would change what the file is (more than one link,
// not a disk file, a directory that takes no new file) the file itself is
// emptied and written.

#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

// The replacement under way, in static storage so that the end of the
// process by a console break can remove the temporary file; there is at most
// one at a time.
struct PendingReplacement {
    HANDLE temporary;
    HANDLE original;  // held until the replace, so nobody else writes it
    volatile LONG temporary_exists;
    char temporary_name[MAX_PATH + 32];
    char target_name[MAX_PATH + 32];
};

PendingReplacement pending = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, {}, {}};

// The directory part of the target, up to and including its last backslash.
bool make_temporary_name(const char* target, char (&name)[MAX_PATH + 32]) {
    const char* last_separator = std::strrchr(target, '\\');
    if (last_separator == nullptr) return false;
    const std::size_t directory_length = static_cast<std::size_t>(last_separator - target) + 1;
    unsigned int first = 0;
    unsigned int second = 0;
    if (rand_s(&first) != 0 || rand_s(&second) != 0) return false;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".rewrite-%08x%08x", first, second);
    if (directory_length + std::strlen(suffix) + 1 > sizeof name) return false;
    std::memcpy(name, target, directory_length);
    std::memcpy(name + directory_length, suffix, std::strlen(suffix) + 1);
    return true;
}

enum class Outcome { replaced, in_place, failed };

Outcome create_temporary() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!make_temporary_name(pending.target_name, pending.temporary_name)) return Outcome::in_place;
        SECURITY_ATTRIBUTES not_inherited = {sizeof not_inherited, nullptr, FALSE};
        const HANDLE created = CreateFileA(pending.temporary_name, GENERIC_WRITE, FILE_SHARE_DELETE,
                                           &not_inherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE) {
            pending.temporary = created;
            pending.temporary_exists = 1;
            return Outcome::replaced;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) continue;
        // A directory that takes no new file leaves writing in place; a full
        // disk or any other failure leaves the file alone.
        return error == ERROR_ACCESS_DENIED ? Outcome::in_place : Outcome::failed;
    }
    return Outcome::failed;
}

void remove_temporary() {
    CloseHandle(pending.temporary);
    pending.temporary = INVALID_HANDLE_VALUE;
    DeleteFileA(pending.temporary_name);
    pending.temporary_exists = 0;
}

void forget_original() {
    if (pending.original != INVALID_HANDLE_VALUE) CloseHandle(pending.original);
    pending.original = INVALID_HANDLE_VALUE;
}

// The name the replace must put the new file under: the argument's file
// with any link followed.
void find_target(HANDLE original, const char* qualified_name) {
    char final_name[sizeof pending.target_name];
    const DWORD length = GetFinalPathNameByHandleA(original, final_name, sizeof final_name,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const char* name = qualified_name;
    if (length > 0 && length < sizeof final_name) {
        name = final_name;
        if (std::strncmp(name, "\\\\?\\", 4) == 0 && std::strncmp(name + 4, "UNC\\", 4) != 0) name += 4;
    }
    std::snprintf(pending.target_name, sizeof pending.target_name, "%s", name);
}

Status write_in_place(HANDLE file, Handle* handle, HandleKind* kind) {
    const HandleKind file_kind = kind_of(file);
    if (file_kind == HandleKind::disk_file && !empty_file(file)) {
        CloseHandle(file);
        return Status::failed;
    }
    *handle = handle_from(file);
    *kind = file_kind;
    return Status::ok;
}

}  // namespace

void remove_pending_temporary() {
    if (pending.temporary_exists) DeleteFileA(pending.temporary_name);
}

Status open_replacement(const char* qualified_name, Handle* handle, HandleKind* kind) {
    // The file itself is opened for writing first: one this process may not
    // write, or one another opener holds, is left as it is.
    const HANDLE original = open_letting_others_read(qualified_name, GENERIC_WRITE, OPEN_EXISTING,
                                                    FILE_SHARE_DELETE);
    if (original == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return open_file(qualified_name, Access::write, handle, kind);
        }
        return status_of_last_error();
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (kind_of(original) != HandleKind::disk_file || !GetFileInformationByHandle(original, &information) ||
        information.nNumberOfLinks != 1) {
        return write_in_place(original, handle, kind);
    }
    find_target(original, qualified_name);
    pending.original = original;
    switch (create_temporary()) {
        case Outcome::replaced:
            *handle = handle_from(pending.temporary);
            *kind = HandleKind::disk_file;
            return Status::ok;
        case Outcome::in_place:
            pending.original = INVALID_HANDLE_VALUE;
            return write_in_place(original, handle, kind);
        case Outcome::failed:
            break;
    }
    forget_original();
    return Status::failed;
}

Status commit_replacement(Handle handle) {
    if (handle_of(handle) != pending.temporary || !pending.temporary_exists) return close_file(handle);
    bool replaced = FlushFileBuffers(pending.temporary) != 0;
    replaced = CloseHandle(pending.temporary) != 0 && replaced;
    pending.temporary = INVALID_HANDLE_VALUE;
    // The hold on the original ends just before the replace, which needs the
    // file free of this process's own handle.
    forget_original();
    if (replaced) {
        replaced = ReplaceFileA(pending.target_name, pending.temporary_name, nullptr,
                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
    }
    if (!replaced) DeleteFileA(pending.temporary_name);
    pending.temporary_exists = 0;
    return replaced ? Status::ok : Status::failed;
}

void abandon_replacement(Handle handle) {
    if (handle_of(handle) != pending.temporary || !pending.temporary_exists) {
        close_file(handle);
        return;
    }
    remove_temporary();
    forget_original();
}

}  // namespace platform
