// The rename is made from the new file's handle, never by its name, so it is
// the very file that was written that takes the name; the host does it as
// one operation in its log, and the name holds the old file or the new one
// at every moment, a kill or a power cut included.

#include "platform/win32/put_in_place.h"

#include <windows.h>

#include <cstddef>
#include <cwchar>

namespace platform {

namespace {

// The class of the rename with flags, from Windows 10 1709; the headers
// name it only for builds that target that version or later.
constexpr auto rename_with_flags = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Room for the rename's request with the longest name the host allows.
constexpr std::size_t longest_name = 32768;
struct RenameRequest {
    FILE_RENAME_INFO info;
    wchar_t rest_of_name[longest_name];
};
RenameRequest request;

DWORD error_or_failure() {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

DWORD rename_file(HANDLE file, const wchar_t* target, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
    const std::size_t length = std::wcslen(target);
    if (length >= longest_name) return ERROR_FILENAME_EXCED_RANGE;
    request.info = {};
    if (kind == rename_with_flags) {
        request.info.Flags = flags;
    } else {
        request.info.ReplaceIfExists = TRUE;
    }
    request.info.RootDirectory = nullptr;
    request.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(request.info.FileName, target, length + 1);
    return SetFileInformationByHandle(file, kind, &request, sizeof request) ? 0 : error_or_failure();
}

}  // namespace

DWORD rename_over_held_original(HANDLE file, const wchar_t* target) {
    return rename_file(file, target, rename_with_flags,
                       FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
}

DWORD rename_over_closed_original(HANDLE file, const wchar_t* target) {
    return rename_file(file, target, FileRenameInfo, 0);
}

DWORD make_name_durable(HANDLE file, const wchar_t* target) {
    // A file's flush writes its data and its metadata, its name among them,
    // and has the storage flush its cache; the folder's flush does the same
    // for the folder's entries.
    if (!FlushFileBuffers(file)) return error_or_failure();
    static wchar_t folder[longest_name];
    const wchar_t* last_separator = std::wcsrchr(target, L'\\');
    if (last_separator == nullptr) return 0;
    const std::size_t length = static_cast<std::size_t>(last_separator - target);
    std::wmemcpy(folder, target, length);
    folder[length] = L'\0';
    const HANDLE opened = CreateFileW(folder, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return 0;
    DWORD error = FlushFileBuffers(opened) ? 0 : error_or_failure();
    CloseHandle(opened);
    // A file system or a redirector that has no flush of a folder says so;
    // that is no failure of this flush, only the lack of it.
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) error = 0;
    return error;
}

}  // namespace platform
