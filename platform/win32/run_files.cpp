// The files a run keeps of its own on Windows: its journal, a file that only
// this user may open and that no link leads to, and the lock that keeps a
// second run off the tree it works on: a named mutex for each directory a
// run works on, which the system lets go when the process ends.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

// A descriptor that gives this user every right and nobody else any, with
// nothing inherited from the folder.
bool only_this_user(PSECURITY_DESCRIPTOR* descriptor) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    unsigned char buffer[256];
    DWORD size = 0;
    const bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
    CloseHandle(token);
    if (!got) return false;
    char* sid = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return false;
    char text[256];
    std::snprintf(text, sizeof text, "D:P(A;;FA;;;%s)", sid);
    LocalFree(sid);
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, descriptor,
                                                                nullptr) != FALSE;
}

bool is_plain_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// What a directory a name leads to is, by its handle.
bool identify_directory(const char* name, FileIdentity* identity) {
    const HANDLE directory =
        CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    const bool known = identify_file(handle_from(directory), identity) == Status::ok;
    CloseHandle(directory);
    return known;
}

// The directories above the one `name` names, nearest first, by their full
// names: cut one component at a time.
template <typename Each>
void each_directory_above(const char* name, Each each) {
    char full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return;
    for (;;) {
        char* cut = std::strrchr(full, '\\');
        if (cut == nullptr) return;
        // The root keeps its separator ("C:\").
        if (cut == full + 2 && full[1] == ':') {
            if (cut[1] == '\0') return;
            cut[1] = '\0';
        } else {
            *cut = '\0';
        }
        if (!each(full)) return;
    }
}

void mutex_name(const FileIdentity& identity, char* out, std::size_t size) {
    std::snprintf(out, size, "Local\\rewrite-tree-%016llx-%016llx-%016llx",
                  static_cast<unsigned long long>(identity.volume),
                  static_cast<unsigned long long>(identity.index_high),
                  static_cast<unsigned long long>(identity.index));
}

}  // namespace

Status create_private_file(const char* name, Handle* handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!only_this_user(&descriptor)) return Status::failed;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        SetLastError(error);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Status::changed
                                                                           : status_of_last_error();
    }
    *handle = handle_from(file);
    return Status::ok;
}

namespace {

// Whether the file's owner is the user this process runs as.
bool owned_by_this_user(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    HANDLE token = nullptr;
    unsigned char buffer[256];
    DWORD size = 0;
    bool same = false;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
               EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return same;
}

}  // namespace

// A journal that a run records in is held open by it, for writing, with
// others let in only to read; another run then opens it for reading alone,
// so that it can read which tree the run works on and be turned away by
// that tree's lock. Were it to write, its writes would fail.
Status open_private_file(const char* name, Handle* handle) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        file = CreateFileA(name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return status_of_last_error();
    if (!is_plain_file(file) || !owned_by_this_user(file)) {
        CloseHandle(file);
        return Status::missing_right;
    }
    *handle = handle_from(file);
    return Status::ok;
}

Status sync_file(Handle handle) {
    return FlushFileBuffers(handle_of(handle)) ? Status::ok : Status::failed;
}

// The position stays at the new end, where the next write goes.
Status truncate_file(Handle handle, std::uint64_t size) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(handle_of(handle), end, nullptr, FILE_BEGIN) &&
                   SetEndOfFile(handle_of(handle))
               ? Status::ok
               : Status::failed;
}

namespace {

enum class Taken { yes, by_another, failed };

// Takes the named mutex for this thread. A mutex is held by a thread, so
// one this thread holds already is taken again (a tree named twice, or
// inside another named one, is this run's own), and the system lets go of
// it when the process ends, however it ends. With `keep` it is held until
// then; else it is let go at once, and only told.
Taken take_mutex(const char* name, bool keep) {
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return Taken::failed;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        if (!keep) {
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        }
        return Taken::yes;
    }
    CloseHandle(mutex);
    return waited == WAIT_TIMEOUT ? Taken::by_another : Taken::failed;
}

// A run working below a directory holds one of its slots: a run over that
// directory then finds one held.
constexpr int slots_below = 64;

void slot_name(const FileIdentity& identity, int slot, char* out, std::size_t size) {
    mutex_name(identity, out, size);
    const std::size_t used = std::strlen(out);
    std::snprintf(out + used, size - used, "-below-%d", slot);
}

bool take_slot_below(const FileIdentity& above) {
    for (int slot = 0; slot < slots_below; ++slot) {
        char name[128];
        slot_name(above, slot, name, sizeof name);
        if (take_mutex(name, true) == Taken::yes) return true;
    }
    return false;
}

bool run_below(const FileIdentity& directory) {
    for (int slot = 0; slot < slots_below; ++slot) {
        char name[128];
        slot_name(directory, slot, name, sizeof name);
        if (take_mutex(name, false) == Taken::by_another) return true;
    }
    return false;
}

// Marks the tree as this run's (its own mutex, and a slot below each
// directory above it), then looks for another run's marks: on the tree,
// above it, or below it. Each run marks before it looks, so of two runs
// that start together at least one sees the other.
bool tree_free(const char* name) {
    FileIdentity tree;
    if (!identify_directory(name, &tree)) return true;
    char own[96];
    mutex_name(tree, own, sizeof own);
    if (take_mutex(own, true) == Taken::by_another) return false;
    bool free = true;
    each_directory_above(name, [&](const char* above) {
        FileIdentity identity;
        if (identify_directory(above, &identity) && !take_slot_below(identity)) free = false;
        return free;
    });
    each_directory_above(name, [&](const char* above) {
        FileIdentity identity;
        char theirs[96];
        if (identify_directory(above, &identity)) {
            mutex_name(identity, theirs, sizeof theirs);
            if (take_mutex(theirs, false) == Taken::by_another) free = false;
        }
        return free;
    });
    return free && !run_below(tree);
}

}  // namespace

// Each named directory is marked for the process's life; the system takes
// the marks away when it ends, so a run that died stands in nobody's way.
Status lock_trees(const char* const* names, std::size_t count, char* holder,
                  std::size_t holder_size) {
    for (std::size_t i = 0; i < count; ++i) {
        const DWORD attributes = GetFileAttributesA(names[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        if (!tree_free(names[i])) {
            std::snprintf(holder, holder_size, "%s: another run of rewrite-tree", names[i]);
            return Status::sharing_conflict;
        }
    }
    return Status::ok;
}

Status is_inside_directory(const char* name, const FileIdentity& root, bool* inside) {
    *inside = false;
    each_directory_above(name, [&](const char* above) {
        FileIdentity identity;
        if (identify_directory(above, &identity) && same_file(identity, root)) {
            *inside = true;
            return false;
        }
        return true;
    });
    return Status::ok;
}

Status remove_entry_if(Handle directory, const char* name, const FileIdentity& expected) {
    char full[MAX_PATH * 4];
    if (!full_name_of_entry(directory, name, full, sizeof full)) return Status::failed;
    wchar_t wide[MAX_PATH * 4];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, full, -1, wide, MAX_PATH * 4) == 0) {
        return Status::failed;
    }
    FileIdentity now;
    if (!identity_at(wide, &now)) return status_of_last_error();
    if (now.volume != expected.volume || now.index != expected.index) return Status::changed;
    return DeleteFileW(wide) ? Status::ok : status_of_last_error();
}

Status current_directory(char* out, std::size_t out_size) {
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(out_size), out);
    return length > 0 && length < out_size ? Status::ok : Status::failed;
}

Status change_directory(const char* name) {
    return SetCurrentDirectoryA(name) ? Status::ok : status_of_last_error();
}

}  // namespace platform
