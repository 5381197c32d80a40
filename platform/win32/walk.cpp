// Walking a tree on Windows: each directory is a handle, listed one entry
// per call, and everything found in it is opened relative to that handle
// (the directory as the root of the open), by the name exactly as the
// directory holds it. So no path is put together for the walk, a name such
// as "nul" or one ending in a dot is that very file, and neither depth nor
// length is a limit of the walk. Reparse points that stand for another name
// (symbolic links, junctions) found while walking are opened as themselves
// and never followed; only a name typed on the command line is. Names reach
// the program in the active code page, as every name of this host.
//
// The replacement alone goes by a full name, the directory's final name
// and the entry's, since the host's replacement checks and holds the way to
// the file by name: a file whose full name does not fit a qualified name is
// read but not rewritten.

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

// The host's directory listing, which the headers do not declare.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io_status, PVOID information,
                                               ULONG length, FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN return_single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

namespace platform {

namespace {

constexpr NTSTATUS no_more_files = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS no_such_file = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS name_invalid = static_cast<NTSTATUS>(0xC0000033);

// Room for a name in the `\\?\` form the wide functions take.
constexpr DWORD long_name_room = 32768;

// Room for one name as a directory holds it, in UTF-16 units; no file
// system keeps one half as long.
constexpr std::size_t wide_name_room = entry_name_size;

Status status_of(NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return status_of_last_error();
}

// One character (one UTF-16 unit, or a surrogate pair) in the active code
// page, only when it comes back as the same character; 0 otherwise. A best
// fit ("a" for "ā") would lead to another file.
int exact_bytes(const wchar_t* character, int units, char* out, int room) {
    const UINT code_page = GetACP();
    const bool utf8 = code_page == CP_UTF8;
    BOOL defaulted = FALSE;
    const int written = WideCharToMultiByte(code_page, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, character,
                                            units, out, room, nullptr, utf8 ? nullptr : &defaulted);
    if (written <= 0 || defaulted) return 0;
    wchar_t back[2];
    const int back_units = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, out, written, back, 2);
    return back_units == units && std::wmemcmp(back, character, static_cast<std::size_t>(units)) == 0 ? written : 0;
}

// A name as the directory holds it, in the host's bytes. A character the
// code page cannot give exactly becomes "?", which no name holds, so that
// the name then opens nothing rather than another file, and `*exact` is
// false; the result is false when it does not fit.
bool host_bytes_of(const wchar_t* wide, std::size_t units, char* out, std::size_t out_size, bool* exact) {
    *exact = true;
    std::size_t used = 0;
    for (std::size_t at = 0; at < units;) {
        const bool pair = IS_HIGH_SURROGATE(wide[at]) && at + 1 < units && IS_LOW_SURROGATE(wide[at + 1]);
        const int character_units = pair ? 2 : 1;
        char bytes[8];
        int length = exact_bytes(wide + at, character_units, bytes, sizeof bytes);
        if (length == 0) {
            *exact = false;
            bytes[0] = '?';
            length = 1;
        }
        if (used + static_cast<std::size_t>(length) >= out_size) return false;
        std::memcpy(out + used, bytes, static_cast<std::size_t>(length));
        used += static_cast<std::size_t>(length);
        at += static_cast<std::size_t>(character_units);
    }
    out[used] = '\0';
    return true;
}

// An entry's name as the host's open takes it: one component, never a way
// through several.
bool object_name_of(const char* name, wchar_t (&wide)[wide_name_room], UNICODE_STRING* object_name) {
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide, wide_name_room);
    if (units <= 1 || std::wcschr(wide, L'\\') != nullptr) return false;
    object_name->Buffer = wide;
    object_name->Length = static_cast<USHORT>((units - 1) * 2);
    object_name->MaximumLength = static_cast<USHORT>(units * 2);
    return true;
}

// Opens what `directory` holds under `name`; `itself`: a reparse point
// there is opened as itself, never followed. The handle is not inherited.
NTSTATUS open_entry(HANDLE directory, const char* name, ACCESS_MASK access, ULONG share, ULONG options, bool itself,
                    HANDLE* opened) {
    static wchar_t wide[wide_name_room];
    UNICODE_STRING object_name;
    if (!object_name_of(name, wide, &object_name)) return name_invalid;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, 0, directory, nullptr);
    IO_STATUS_BLOCK io = {};
    const ULONG all_options = options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                              (itself ? FILE_OPEN_REPARSE_POINT : 0);
    return NtCreateFile(opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN, all_options,
                        nullptr, 0);
}

NTSTATUS open_entry_itself(HANDLE directory, const char* name, ACCESS_MASK access, ULONG share, ULONG options,
                           HANDLE* opened) {
    return open_entry(directory, name, access, share, options, true, opened);
}

bool is_reparse_point(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    return !GetFileInformationByHandle(file, &information) ||
           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool same_file(HANDLE one, HANDLE other) {
    FileIdentity first;
    FileIdentity second;
    return identify_file(handle_from(one), &first) == Status::ok &&
           identify_file(handle_from(other), &second) == Status::ok &&
           platform::same_file(first, second);
}

// Opens the entry for its content. A link is refused (`changed`: the walk
// found no link there). Any other reparse point, a file a storage filter
// keeps, gives its content only through an open that lets the filter act:
// it is opened once more so, while the first handle holds it, and must
// still be the same file.
Status open_entry_content(HANDLE directory, const char* name, ACCESS_MASK access, ULONG share, ULONG options,
                          HANDLE* opened) {
    HANDLE itself = INVALID_HANDLE_VALUE;
    const NTSTATUS status = open_entry_itself(directory, name, access, share, options, &itself);
    if (!NT_SUCCESS(status)) return status_of(status);
    if (stands_for_another_name(itself)) {
        CloseHandle(itself);
        return Status::changed;
    }
    if (!is_reparse_point(itself)) {
        *opened = itself;
        return Status::ok;
    }
    HANDLE content = INVALID_HANDLE_VALUE;
    const NTSTATUS reopened = open_entry(directory, name, access, share, options, false, &content);
    const bool same = NT_SUCCESS(reopened) && same_file(itself, content);
    CloseHandle(itself);
    if (!NT_SUCCESS(reopened)) return status_of(reopened);
    if (!same) {
        CloseHandle(content);
        return Status::changed;
    }
    *opened = content;
    return Status::ok;
}

EntryKind kind_of_entry(DWORD attributes, ULONG reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
        return EntryKind::symbolic_link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
    return EntryKind::regular_file;
}

// What an open handle is; `itself` when it was opened as itself, so that a
// link shows as one.
EntryKind kind_of_open(HANDLE file, bool itself) {
    if (GetFileType(file) != FILE_TYPE_DISK) return EntryKind::other;
    if (itself && stands_for_another_name(file)) return EntryKind::symbolic_link;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return EntryKind::other;
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::directory
                                                                          : EntryKind::regular_file;
}

bool is_dot_or_dot_dot(const wchar_t* name, std::size_t units) {
    return name[0] == L'.' && (units == 1 || (units == 2 && name[1] == L'.'));
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK listing_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens a typed name's file or directory, its links followed, to be looked
// at; nobody is kept from anything.
HANDLE open_named(const char* name, ACCESS_MASK access) {
    char qualified[qualified_name_size];
    if (qualify_name(name, qualified, sizeof qualified) != Status::ok) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Under the link rule of the one-file program: a link or junction
    // another user aimed, on the way or at the end, is not followed here
    // either, and the folders on the way are held while the name is opened.
    if (!hold_path_without_foreign_links(qualified)) {
        const DWORD error = GetLastError();
        SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? error
                                                                                    : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE opened =
        CreateFileA(qualified, access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD error = GetLastError();
    release_held_path();
    SetLastError(error);
    return opened;
}

// A directory handle to list, from an open that may have found a file.
Status as_directory(HANDLE opened, Handle* directory) {
    if (opened == INVALID_HANDLE_VALUE) return status_of_last_error();
    if (kind_of_open(opened, false) != EntryKind::directory) {
        CloseHandle(opened);
        return Status::failed;
    }
    *directory = handle_from(opened);
    return Status::ok;
}

// The final name of a directory or a file, in the `\\?\` form.
wchar_t final_name[long_name_room];

bool find_final_name(HANDLE file) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, final_name, long_name_room, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length > 0 && length < long_name_room;
}

}  // namespace

Status look_up_named(const char* name, EntryKind* kind, FileIdentity* identity) {
    const HANDLE file = open_named(name, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return status_of_last_error();
    const Status known = identify_file(handle_from(file), identity);
    *kind = kind_of_open(file, false);
    CloseHandle(file);
    return known;
}

Status open_named_directory(const char* name, Handle* directory) {
    return as_directory(open_named(name, listing_access), directory);
}

Status open_named_file_directory(const char* name, Handle* directory, char* base, std::size_t base_size) {
    // A link is followed to the file it names, as the one-file program's
    // replacement follows it: the new content goes under the file's final
    // name, in its final directory.
    const HANDLE file = open_named(name, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return status_of_last_error();
    const bool found = find_final_name(file);
    CloseHandle(file);
    wchar_t* separator = found ? std::wcsrchr(final_name, L'\\') : nullptr;
    if (separator == nullptr || separator[1] == L'\0') return Status::failed;
    const wchar_t* file_name = separator + 1;
    bool exact = false;
    if (!host_bytes_of(file_name, std::wcslen(file_name), base, base_size, &exact) || !exact) return Status::failed;
    // A drive's root keeps its backslash.
    separator[separator > final_name && separator[-1] == L':' ? 1 : 0] = L'\0';
    return as_directory(CreateFileW(final_name, listing_access, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                        directory);
}

Status open_directory_in(Handle directory, const char* name, Handle* subdirectory, FileIdentity* identity) {
    HANDLE opened = INVALID_HANDLE_VALUE;
    const Status status =
        open_entry_content(handle_of(directory), name, listing_access, share_all, FILE_DIRECTORY_FILE, &opened);
    if (status != Status::ok) return status;
    if (identify_file(handle_from(opened), identity) != Status::ok) {
        CloseHandle(opened);
        return Status::failed;
    }
    *subdirectory = handle_from(opened);
    return Status::ok;
}

Status read_directory(Handle directory, DirectoryEntry* entry, bool* ended) {
    alignas(8) static unsigned char listing[sizeof(FILE_FULL_DIR_INFORMATION) + wide_name_room * sizeof(wchar_t)];
    for (;;) {
        IO_STATUS_BLOCK io = {};
        const NTSTATUS listed = NtQueryDirectoryFile(handle_of(directory), nullptr, nullptr, nullptr, &io, listing,
                                                     sizeof listing, FileFullDirectoryInformation, TRUE, nullptr,
                                                     FALSE);
        if (listed == no_more_files || listed == no_such_file) {
            *ended = true;
            return Status::ok;
        }
        if (!NT_SUCCESS(listed)) return status_of(listed);
        const auto* found = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(listing);
        const std::size_t units = found->FileNameLength / sizeof(wchar_t);
        if (units == 0 || is_dot_or_dot_dot(found->FileName, units)) continue;
        bool exact = false;
        if (!host_bytes_of(found->FileName, units, entry->name, sizeof entry->name, &exact)) return Status::failed;
        // For a reparse point the listing gives its tag where it would give
        // the size of the extended attributes.
        entry->kind = kind_of_entry(found->FileAttributes, found->EaSize);
        *ended = false;
        return Status::ok;
    }
}

void close_directory(Handle directory) { CloseHandle(handle_of(directory)); }

Status look_up_entry(Handle directory, const char* name, EntryKind* kind) {
    HANDLE opened = INVALID_HANDLE_VALUE;
    const NTSTATUS status = open_entry_itself(handle_of(directory), name, FILE_READ_ATTRIBUTES, share_all, 0, &opened);
    if (!NT_SUCCESS(status)) return status_of(status);
    *kind = kind_of_open(opened, true);
    CloseHandle(opened);
    return Status::ok;
}

Status identify_entry(Handle directory, const char* name, FileIdentity* identity) {
    HANDLE opened = INVALID_HANDLE_VALUE;
    const NTSTATUS status = open_entry_itself(handle_of(directory), name, FILE_READ_ATTRIBUTES, share_all, 0, &opened);
    if (!NT_SUCCESS(status)) return status_of(status);
    const Status known = identify_file(handle_from(opened), identity);
    CloseHandle(opened);
    return known;
}

Status open_file_in(Handle directory, const char* name, Handle* handle, HandleKind* kind) {
    // The share mode of open_file's read: others may read, nobody else may
    // write. Only a disk file is taken.
    HANDLE opened = INVALID_HANDLE_VALUE;
    const Status status =
        open_entry_content(handle_of(directory), name, GENERIC_READ, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE, &opened);
    if (status != Status::ok) return status;
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        CloseHandle(opened);
        return Status::changed;
    }
    *handle = handle_from(opened);
    *kind = HandleKind::disk_file;
    return Status::ok;
}

// The directory's final name holds no link; the replacement of that full
// name is the host's own, with its link rule and its checks that the file
// is the one that was read.
bool full_name_of_entry(Handle directory, const char* name, char* full, std::size_t size) {
    const std::size_t name_length = std::strlen(name);
    bool exact = false;
    const bool named = find_final_name(handle_of(directory)) &&
                       host_bytes_of(final_name, std::wcslen(final_name), full, size, &exact) && exact;
    const std::size_t length = named ? std::strlen(full) : 0;
    if (length == 0 || length + 1 + name_length >= size) return false;
    std::size_t at = length;
    if (full[at - 1] != '\\') full[at++] = '\\';
    std::memcpy(full + at, name, name_length + 1);
    return true;
}

int processor_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

Status write_standard_output(const void* from, std::size_t size) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const char* at = static_cast<const char*>(from);
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(output, at, chunk, &written, nullptr) || written == 0) return Status::failed;
        at += written;
        size -= written;
    }
    return Status::ok;
}

}  // namespace platform
