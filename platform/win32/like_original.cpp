// The new file of a replacement takes everything but its bytes from the
// original, and the parts that decide who may read it at the create itself.
// An owner this user may not give (another user's, without the restore
// privilege) makes the create fail with the host's own refusal, which the
// one fall-back rule reads as a missing right. The audit list can be read
// and set only with the security privilege: without it the host shows
// nothing of it, and the new file has the audit entries its folder passes
// on.

#include "platform/win32/like_original.h"

#include <windows.h>
#include <winioctl.h>

#include <cwchar>

namespace platform {

namespace {

// Room for the largest descriptor the host allows: owner and group, and a
// DACL and a SACL of up to 64 KiB each.
constexpr DWORD descriptor_room = 2 * 65536 + 1024;

// The checksum setting of a file on a volume that keeps one, as its
// control codes carry it (winioctl.h; these headers lack them).
struct IntegrityInformation {
    WORD checksum_algorithm;
    WORD reserved;
    DWORD flags;
    DWORD checksum_chunk_size;
    DWORD cluster_size;
};
struct SetIntegrityInformation {
    WORD checksum_algorithm;
    WORD reserved;
    DWORD flags;
};
constexpr DWORD get_integrity_information =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 159, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD set_integrity_information =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 160, METHOD_BUFFERED, FILE_READ_DATA | FILE_WRITE_DATA);

// What was read of the original, in static storage so that no heap is used
// while streams are open; there is one replacement at a time.
struct Likeness {
    alignas(8) char descriptor[descriptor_room];
    DWORD attributes;
    LARGE_INTEGER created;
    USHORT compression;
    DWORD volume_flags;
    // The checksum setting where the volume keeps one (ReFS): a new file
    // takes its folder's, not the original's.
    IntegrityInformation integrity;
};

Likeness likeness;

constexpr DWORD copy_chunk = 4096;
char copy_buffer[copy_chunk];

// The attributes a new file may be given as they are; the read-only one
// never reaches here (such a file is left alone), and compression, sparse
// and encryption are set each their own way.
// Offline marks data moved to other storage, which the new file's is not;
// the pins of a cloud file are the sync provider's, set on the new file as
// its folder has them; integrity is the volume's checksum setting, given
// its own way below.
constexpr DWORD plain_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;

DWORD error_or_failure() {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

// A privilege of this user's, enabled for one step and then put back as it
// was. Enabling one the user does not hold changes nothing.
struct PrivilegeState {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[1];
};

bool enable_privilege(const wchar_t* name, PrivilegeState* before) {
    before->count = 0;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = 0;
    const bool enabled = LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid) &&
                         AdjustTokenPrivileges(token, FALSE, &wanted, sizeof *before,
                                               reinterpret_cast<TOKEN_PRIVILEGES*>(before), &size) &&
                         GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return enabled;
}

void put_back_privilege(PrivilegeState* before) {
    if (before->count == 0) return;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
    AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(before), 0, nullptr, nullptr);
    CloseHandle(token);
}

// The audit list travels with the rest only where this user may read it:
// a second handle on the same file asks for that right alone.
bool read_descriptor_with_audit(HANDLE original, DWORD parts) {
    PrivilegeState before;
    bool read = false;
    if (enable_privilege(L"SeSecurityPrivilege", &before)) {
        const HANDLE auditing = ReOpenFile(original, READ_CONTROL | ACCESS_SYSTEM_SECURITY,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        DWORD needed = 0;
        read = auditing != INVALID_HANDLE_VALUE &&
               GetKernelObjectSecurity(auditing, parts | SACL_SECURITY_INFORMATION, likeness.descriptor,
                                       descriptor_room, &needed);
        if (auditing != INVALID_HANDLE_VALUE) CloseHandle(auditing);
    }
    put_back_privilege(&before);
    return read;
}

DWORD read_descriptor(HANDLE original) {
    const DWORD parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                        LABEL_SECURITY_INFORMATION;
    if (read_descriptor_with_audit(original, parts)) return 0;
    DWORD needed = 0;
    return GetKernelObjectSecurity(original, parts, likeness.descriptor, descriptor_room, &needed) ? 0
                                                                                                : error_or_failure();
}

// Whether the original's DACL is protected from what its folder passes on.
bool dacl_protected() {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return GetSecurityDescriptorControl(likeness.descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

// A descriptor given at a create has the folder's inheritable entries
// merged into its DACL unless that DACL is protected; the original's may not
// be (a file moved in from another folder keeps its old one, and a folder's
// change need not have reached its files). So the new file is created with
// the DACL marked protected, and given the original's control bits once it
// exists, through the call that sets a descriptor as it is and merges
// nothing. Entries the original marks inherited stay so marked.
DWORD restore_dacl_control(HANDLE created) {
    if (!SetSecurityDescriptorControl(likeness.descriptor, SE_DACL_PROTECTED, 0)) return error_or_failure();
    return SetKernelObjectSecurity(created, DACL_SECURITY_INFORMATION, likeness.descriptor) ? 0 : error_or_failure();
}

// The host's copy of a file's encryption (every user it is shared with and
// the recovery agents) to a file it creates by name. Looked up when an
// encrypted file is met: a host without the service, and the emulator,
// have none.
using DuplicateEncryption = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES);

DuplicateEncryption find_duplicate_encryption() {
    const HMODULE library = GetModuleHandleW(L"advapi32.dll");
    if (library == nullptr) return nullptr;
    return reinterpret_cast<DuplicateEncryption>(
        reinterpret_cast<void*>(GetProcAddress(library, "DuplicateEncryptionInfoFile")));
}

// The file opened under the new name is the one the host just made there,
// not one another user put in its place between the create and the open:
// empty, and with the owner it was made with.
bool is_file_made(HANDLE opened) {
    static char found[descriptor_room];
    LARGE_INTEGER size = {};
    DWORD needed = 0;
    PSID owner = nullptr;
    PSID wanted = nullptr;
    BOOL defaulted = FALSE;
    return GetFileSizeEx(opened, &size) && size.QuadPart == 0 &&
           GetKernelObjectSecurity(opened, OWNER_SECURITY_INFORMATION, found, sizeof found, &needed) &&
           GetSecurityDescriptorOwner(found, &owner, &defaulted) &&
           GetSecurityDescriptorOwner(likeness.descriptor, &wanted, &defaulted) && owner != nullptr &&
           wanted != nullptr && EqualSid(owner, wanted);
}

// A copy that failed part way, or a new file that could not be opened, may
// leave the new file made: that file, and only it, goes.
void remove_if_made(const wchar_t* name) {
    const HANDLE left = CreateFileW(name, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (left == INVALID_HANDLE_VALUE) return;
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (is_file_made(left)) SetFileInformationByHandle(left, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(left);
}

// An encrypted original's new file is created, empty, by the host's copy
// of its encryption, with the descriptor and attributes a create would
// give, and then opened. Without that copy the new content would be
// readable by this user alone, so its failure, whatever the host says of
// it, leaves the file alone: it is never a missing right.
HANDLE create_encrypted_like(const wchar_t* original, const wchar_t* name, DWORD access, DWORD attributes,
                             SECURITY_ATTRIBUTES* security, DWORD* error) {
    const DuplicateEncryption duplicate = find_duplicate_encryption();
    const DWORD copied = duplicate == nullptr ? ERROR_ENCRYPTION_FAILED
                                              : duplicate(original, name, CREATE_NEW, attributes, security);
    if (copied == ERROR_FILE_EXISTS || copied == ERROR_ALREADY_EXISTS) {
        *error = copied;
        return INVALID_HANDLE_VALUE;
    }
    if (copied != 0) {
        remove_if_made(name);
        *error = ERROR_ENCRYPTION_FAILED;
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE opened =
        CreateFileW(name, access | READ_CONTROL, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, attributes, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        *error = error_or_failure();
        remove_if_made(name);
        return INVALID_HANDLE_VALUE;
    }
    // Another's file is left as it is, and so is the original.
    if (!is_file_made(opened)) {
        CloseHandle(opened);
        *error = ERROR_ENCRYPTION_FAILED;
        return INVALID_HANDLE_VALUE;
    }
    *error = 0;
    return opened;
}

DWORD create_with_descriptor(const wchar_t* original, const wchar_t* name, DWORD access, DWORD attributes,
                             HANDLE* created) {
    const bool unprotected = !dacl_protected();
    if (unprotected && !SetSecurityDescriptorControl(likeness.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return error_or_failure();
    }
    SECURITY_ATTRIBUTES security = {sizeof security, likeness.descriptor, FALSE};
    // The restore privilege, where this user holds it, lets the new file
    // have the original's owner; the security privilege its audit list.
    PrivilegeState restore;
    PrivilegeState audit;
    enable_privilege(L"SeRestorePrivilege", &restore);
    enable_privilege(L"SeSecurityPrivilege", &audit);
    DWORD error = 0;
    access |= unprotected ? WRITE_DAC : 0;
    if ((likeness.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
        *created = create_encrypted_like(original, name, access, attributes, &security, &error);
    } else {
        *created = CreateFileW(name, access, FILE_SHARE_DELETE, &security, CREATE_NEW, attributes, nullptr);
        error = *created == INVALID_HANDLE_VALUE ? error_or_failure() : 0;
    }
    put_back_privilege(&audit);
    put_back_privilege(&restore);
    if (error == 0 && unprotected) error = restore_dacl_control(*created);
    if (error != 0 && *created != INVALID_HANDLE_VALUE) {
        CloseHandle(*created);
        *created = INVALID_HANDLE_VALUE;
        DeleteFileW(name);
    }
    return error;
}

bool keeps_integrity() { return (likeness.volume_flags & FILE_SUPPORTS_INTEGRITY_STREAMS) != 0; }

// The creation time, and the attributes that are plain flags.
DWORD give_basic_information(HANDLE file) {
    FILE_BASIC_INFO basic = {};
    basic.CreationTime = likeness.created;
    const DWORD plain = likeness.attributes & plain_attributes;
    basic.FileAttributes = plain != 0 ? plain : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) ? 0 : error_or_failure();
}

DWORD give_storage_flags(HANDLE file) {
    DWORD returned = 0;
    if ((likeness.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
        !DeviceIoControl(file, FSCTL_SET_COMPRESSION, &likeness.compression, sizeof likeness.compression, nullptr,
                         0, &returned, nullptr)) {
        return error_or_failure();
    }
    if ((likeness.attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 &&
        !DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        return error_or_failure();
    }
    // The checksum setting is set while the file is still empty.
    SetIntegrityInformation integrity = {likeness.integrity.checksum_algorithm, 0, likeness.integrity.flags};
    if (keeps_integrity() && !DeviceIoControl(file, set_integrity_information, &integrity, sizeof integrity, nullptr,
                                              0, &returned, nullptr)) {
        return error_or_failure();
    }
    return 0;
}

// Room for the list of a file's streams, and for one stream's full name.
constexpr DWORD stream_list_room = 65536;
constexpr std::size_t stream_name_room = 32768 + 300;
alignas(8) char stream_list[stream_list_room];
wchar_t from_stream[stream_name_room];
wchar_t to_stream[stream_name_room];

DWORD copy_stream(const wchar_t* from, const wchar_t* to) {
    const HANDLE source = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return error_or_failure();
    const HANDLE target =
        CreateFileW(to, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = target == INVALID_HANDLE_VALUE ? error_or_failure() : 0;
    for (DWORD got = 1; error == 0 && got > 0;) {
        DWORD put = 0;
        if (!ReadFile(source, copy_buffer, copy_chunk, &got, nullptr) ||
            (got > 0 && (!WriteFile(target, copy_buffer, got, &put, nullptr) || put != got))) {
            error = error_or_failure();
        }
    }
    if (target != INVALID_HANDLE_VALUE && !CloseHandle(target) && error == 0) error = error_or_failure();
    CloseHandle(source);
    return error;
}

// A file system that keeps no named streams says so with one of these.
bool keeps_no_streams(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

DWORD read_likeness_from(HANDLE original) {
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(original, FileBasicInfo, &basic, sizeof basic)) return error_or_failure();
    likeness.attributes = basic.FileAttributes;
    likeness.created = basic.CreationTime;
    likeness.compression = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if ((likeness.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
        !DeviceIoControl(original, FSCTL_GET_COMPRESSION, nullptr, 0, &likeness.compression,
                         sizeof likeness.compression, &returned, nullptr)) {
        return error_or_failure();
    }
    // A file system that cannot tell its flags has none of those asked for.
    likeness.volume_flags = 0;
    if (!GetVolumeInformationByHandleW(original, nullptr, 0, nullptr, nullptr, &likeness.volume_flags, nullptr, 0)) {
        likeness.volume_flags = 0;
    }
    likeness.integrity = {};
    if (keeps_integrity() && !DeviceIoControl(original, get_integrity_information, nullptr, 0, &likeness.integrity,
                                              sizeof likeness.integrity, &returned, nullptr)) {
        return error_or_failure();
    }
    return read_descriptor(original);
}

}  // namespace

DWORD read_original_likeness(HANDLE original) {
    // A second handle on the same file, for the right to read its security,
    // which a user who may write a file need not have.
    const HANDLE reading = ReOpenFile(original, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (reading == INVALID_HANDLE_VALUE) return error_or_failure();
    const DWORD error = read_likeness_from(reading);
    CloseHandle(reading);
    return error;
}

// An encrypted original's new content must be encrypted from its first
// byte, or never be written: a create asked for encryption together with the
// system attribute makes a plain file, and a host without the service makes
// one too. So the system attribute waits for the create, and the new file is
// looked at before anything is written to it.
DWORD check_encrypted(HANDLE created) {
    if ((likeness.attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) return 0;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(created, FileBasicInfo, &basic, sizeof basic)) return error_or_failure();
    // Not a missing right: writing the original in place would keep it
    // encrypted, but the host said nothing of why this one is not.
    return (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0 ? 0 : ERROR_ENCRYPTION_FAILED;
}

DWORD original_volume_flags() { return likeness.volume_flags; }

DWORD create_like_original(const wchar_t* original, const wchar_t* name, HANDLE* created) {
    const DWORD wanted = likeness.attributes & (plain_attributes | FILE_ATTRIBUTE_ENCRYPTED) &
                         ~static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM);
    const DWORD at_create = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    // Setting compression or the checksum setting reads the file's data as
    // well.
    const DWORD access = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                         ((likeness.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 || keeps_integrity() ? GENERIC_READ : 0);
    DWORD error = create_with_descriptor(original, name, access, at_create, created);
    if (error != 0) return error;
    error = check_encrypted(*created);
    if (error == 0) error = give_basic_information(*created);
    if (error == 0) error = give_storage_flags(*created);
    if (error != 0) {
        CloseHandle(*created);
        *created = INVALID_HANDLE_VALUE;
        DeleteFileW(name);
    }
    return error;
}

DWORD copy_named_streams(const wchar_t* original_name, const wchar_t* new_name) {
    const HANDLE original = CreateFileW(original_name, FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (original == INVALID_HANDLE_VALUE) return error_or_failure();
    const bool listed = GetFileInformationByHandleEx(original, FileStreamInfo, stream_list, stream_list_room) != 0;
    const DWORD list_error = listed ? 0 : error_or_failure();
    CloseHandle(original);
    if (!listed) return keeps_no_streams(list_error) ? 0 : list_error;
    const char* at = stream_list;
    for (;;) {
        const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(at);
        const int length = static_cast<int>(stream->StreamNameLength / sizeof(wchar_t));
        // "::$DATA" is the content itself.
        const bool named = length > 0 && !(length == 7 && std::wcsncmp(stream->StreamName, L"::$DATA", 7) == 0);
        if (named) {
            std::swprintf(from_stream, stream_name_room, L"%ls%.*ls", original_name, length, stream->StreamName);
            std::swprintf(to_stream, stream_name_room, L"%ls%.*ls", new_name, length, stream->StreamName);
            const DWORD error = copy_stream(from_stream, to_stream);
            if (error != 0) return error;
        }
        if (stream->NextEntryOffset == 0) return 0;
        at += stream->NextEntryOffset;
    }
}

}  // namespace platform
