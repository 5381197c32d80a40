// The link rule on Windows: a symbolic link or a junction (any reparse
// point that stands for another name) on the way to a file is followed for
// a replacement only when it belongs to this user, to the system
// (SYSTEM, Administrators, TrustedInstaller), or to the owner of what it
// leads to; otherwise the file is left alone, since anyone may have aimed
// it. Every folder on the way is held open, without letting anyone rename
// or remove it, from the check to the end of the replacement, so the folder
// checked is the very one the replacement renames in.

#include <windows.h>

#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

// A name of qualified_name_size bytes has fewer folders than this.
constexpr int most_folders = static_cast<int>(qualified_name_size / 2);

// The folders on the way of the replacement under way; at most one.
HANDLE held_folders[most_folders];
int held_count = 0;

constexpr std::size_t name_room = qualified_name_size + 8;

// Room for an owner SID and the descriptor around it.
constexpr DWORD owner_room = 256;

bool owner_of(HANDLE file, char (&descriptor)[owner_room], PSID* owner) {
    DWORD needed = 0;
    BOOL defaulted = FALSE;
    return GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor, owner_room, &needed) &&
           GetSecurityDescriptorOwner(descriptor, owner, &defaulted) && *owner != nullptr;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

bool is_trusted_installer(PSID sid) {
    // NT SERVICE\TrustedInstaller: S-1-5-80 and five fixed parts.
    constexpr DWORD parts[] = {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
    constexpr BYTE count = sizeof parts / sizeof parts[0];
    alignas(8) char installer[SECURITY_MAX_SID_SIZE];
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!InitializeSid(installer, &nt, count)) return false;
    for (BYTE part = 0; part < count; ++part) *GetSidSubAuthority(installer, part) = parts[part];
    return EqualSid(sid, installer) != 0;
}

bool is_this_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) char user[owner_room];
    DWORD needed = 0;
    const bool same = GetTokenInformation(token, TokenUser, user, sizeof user, &needed) &&
                      EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    CloseHandle(token);
    return same;
}

// Whether the link `link` (opened as itself) at `name` may be followed.
bool may_follow(HANDLE link, const wchar_t* name) {
    alignas(8) char link_descriptor[owner_room];
    PSID link_owner = nullptr;
    if (!owner_of(link, link_descriptor, &link_owner)) return false;
    if (is_this_user(link_owner) || is_well_known(link_owner, WinLocalSystemSid) ||
        is_well_known(link_owner, WinBuiltinAdministratorsSid) || is_trusted_installer(link_owner)) {
        return true;
    }
    const HANDLE target = CreateFileW(name, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return false;
    alignas(8) char target_descriptor[owner_room];
    PSID target_owner = nullptr;
    const bool same = owner_of(target, target_descriptor, &target_owner) && EqualSid(link_owner, target_owner);
    CloseHandle(target);
    return same;
}

// Opens the component ending `name` as itself, not what it may lead to;
// a folder is held against renaming and removal, the file itself is not,
// since the replacement renames over it.
HANDLE open_as_itself(const wchar_t* name, bool folder) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (folder ? 0 : FILE_SHARE_DELETE);
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE opened = CreateFileW(name, FILE_READ_ATTRIBUTES | READ_CONTROL, share, nullptr, OPEN_EXISTING, flags,
                                nullptr);
    // A folder this user may pass through but not read the security of
    // still tells whether it is a link; a link's owner must be readable.
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        opened = CreateFileW(name, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    return opened;
}

// Where the components to check begin: after a drive's root, a share's
// name, or a device's name.
std::size_t first_component(const wchar_t* name) {
    std::size_t at = 0;
    int skip = 0;
    if (std::wcsncmp(name, L"\\\\?\\", 4) == 0 || std::wcsncmp(name, L"\\\\.\\", 4) == 0) {
        // A drive, a share or a volume; any other device (a pipe, say) is
        // not opened twice to be looked at.
        const wchar_t* rest = name + 4;
        const bool drive = rest[0] != L'\0' && rest[1] == L':' && rest[2] == L'\\';
        const bool share = std::wcsncmp(rest, L"UNC\\", 4) == 0;
        if (!drive && !share && std::wcsncmp(rest, L"Volume{", 7) != 0) return std::wcslen(name);
        at = 4;
        skip = share ? 3 : 1;
    } else if (std::wcsncmp(name, L"\\\\", 2) == 0) {
        at = 2;
        skip = 2;
    } else if (name[0] != L'\0' && name[1] == L':' && name[2] == L'\\') {
        return 3;
    } else {
        return std::wcslen(name);
    }
    for (; skip > 0 && name[at] != L'\0'; ++at) {
        if (name[at] == L'\\') --skip;
    }
    return at;
}

// Checks the component that ends `name` and, when it is a folder that
// passes, holds it.
bool check_component(const wchar_t* name, bool folder) {
    const HANDLE component = open_as_itself(name, folder);
    if (component == INVALID_HANDLE_VALUE) return false;
    const bool allowed = !stands_for_another_name(component) || may_follow(component, name);
    if (allowed && folder && held_count < most_folders) {
        held_folders[held_count++] = component;
    } else {
        CloseHandle(component);
    }
    return allowed;
}

}  // namespace

bool stands_for_another_name(HANDLE component) {
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (GetFileInformationByHandleEx(component, FileAttributeTagInfo, &tag, sizeof tag)) {
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
    }
    // A host that cannot tell the tag: every reparse point counts.
    BY_HANDLE_FILE_INFORMATION information;
    return !GetFileInformationByHandle(component, &information) ||
           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool hold_path_without_foreign_links(const char* qualified_name) {
    release_held_path();
    static wchar_t name[name_room];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, qualified_name, -1, name, name_room) == 0) return false;
    const std::size_t length = std::wcslen(name);
    for (std::size_t at = first_component(name); at < length;) {
        const wchar_t* separator = std::wcschr(name + at, L'\\');
        const std::size_t end = separator != nullptr ? static_cast<std::size_t>(separator - name) : length;
        if (end > at) {
            name[end] = L'\0';
            const bool allowed = check_component(name, end < length);
            if (end < length) name[end] = L'\\';
            if (!allowed) {
                release_held_path();
                return false;
            }
        }
        at = end + 1;
    }
    return true;
}

void release_held_path() {
    while (held_count > 0) CloseHandle(held_folders[--held_count]);
}

}  // namespace platform
