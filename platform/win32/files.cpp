// The file services on Windows: the share mode is the host's own, "others may
// read, nobody else may write".

#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle handle_from(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

HandleKind kind_of(HANDLE handle) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return HandleKind::character_device;
        case FILE_TYPE_PIPE:
            return HandleKind::pipe;
        default:
            return HandleKind::disk_file;
    }
}

Status status_of_last_error() { return status_of_open_error(GetLastError()); }

HANDLE open_letting_others_read(const char* name, DWORD access, DWORD disposition, DWORD share_extra) {
    SECURITY_ATTRIBUTES not_inherited = {sizeof not_inherited, nullptr, FALSE};
    return CreateFileA(name, access, FILE_SHARE_READ | share_extra, &not_inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool resize_file(HANDLE handle, std::uint64_t size) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    LARGE_INTEGER start = {};
    return SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle) &&
           SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
}

Status open_file(const char* qualified_name, Access access, Handle* handle, HandleKind* kind) {
    const bool reading = access == Access::read;
    // Writing opens an existing file without emptying it, so the share mode
    // is settled before any byte goes. Its attributes stay readable, so that
    // every handle can tell which file it is.
    const HANDLE opened =
        open_letting_others_read(qualified_name, reading ? GENERIC_READ : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 reading ? OPEN_EXISTING : OPEN_ALWAYS, 0);
    if (opened == INVALID_HANDLE_VALUE) return status_of_last_error();
    const HandleKind opened_kind = kind_of(opened);
    if (!reading && opened_kind == HandleKind::disk_file && !resize_file(opened, 0)) {
        CloseHandle(opened);
        return Status::failed;
    }
    *handle = handle_from(opened);
    *kind = opened_kind;
    return Status::ok;
}

Status add_file_handles(int) {
    // Handles are not counted per process here: there are always more.
    return Status::ok;
}

Status set_file_position(Handle handle, std::int64_t distance, SeekOrigin origin) {
    LARGE_INTEGER move;
    move.QuadPart = distance;
    return SetFilePointerEx(handle_of(handle), move, nullptr,
                            origin == SeekOrigin::start ? FILE_BEGIN : FILE_CURRENT)
               ? Status::ok
               : Status::failed;
}

Status read_file(Handle handle, void* into, std::size_t size, std::size_t* got) {
    DWORD count = 0;
    if (!ReadFile(handle_of(handle), into, static_cast<DWORD>(size), &count, nullptr)) {
        // A pipe whose writer has gone has simply ended.
        if (GetLastError() != ERROR_BROKEN_PIPE) return Status::failed;
        count = 0;
    }
    *got = count;
    return Status::ok;
}

Status write_file(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    DWORD count = 0;
    if (!WriteFile(handle_of(handle), from, static_cast<DWORD>(size), &count, nullptr)) {
        return Status::failed;
    }
    *accepted = count;
    return Status::ok;
}

Status close_file(Handle handle) {
    // The handle is gone whatever the result: a failed close is never
    // repeated.
    return CloseHandle(handle_of(handle)) ? Status::ok : Status::failed;
}

namespace {

// The file's 128-bit number and its volume's 64-bit serial, where the host
// keeps them (Windows 8 and later). The 64-bit file index is not unique on
// ReFS; on NTFS the 128-bit number is that index with a zero upper half.
// Every handle on one volume answers alike, so two identities of one file
// are always taken the same way.
bool identify_by_128_bits(HANDLE file, FileIdentity* identity) {
    FILE_ID_INFO id;
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) return false;
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof(std::uint64_t), "a 128-bit file number");
    identity->volume = id.VolumeSerialNumber;
    std::memcpy(&identity->index, id.FileId.Identifier, sizeof identity->index);
    std::memcpy(&identity->index_high, id.FileId.Identifier + sizeof identity->index, sizeof identity->index_high);
    return true;
}

}  // namespace

Status identify_file(Handle handle, FileIdentity* identity) {
    const HANDLE file = handle_of(handle);
    FileIdentity found;
    found.disk_file = GetFileType(file) == FILE_TYPE_DISK;
    // A device or a pipe has no number of its own; it is what its name says.
    if (!found.disk_file) {
        *identity = found;
        return Status::ok;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return Status::failed;
    if (!identify_by_128_bits(file, &found)) {
        found.volume = information.dwVolumeSerialNumber;
        found.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    }
    found.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    found.modified = static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                               information.ftLastWriteTime.dwLowDateTime);
    // The change time also moves when attributes or security change; a
    // file system that keeps none has only its last write.
    FILE_BASIC_INFO basic;
    found.status_changed = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                        ? basic.ChangeTime.QuadPart
                        : found.modified;
    *identity = found;
    return Status::ok;
}

bool identity_at(const wchar_t* name, FileIdentity* identity) {
    // Only the attributes are asked for, which no share mode refuses.
    const HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = identify_file(handle_from(file), identity) == Status::ok;
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return known;
}

}  // namespace platform
