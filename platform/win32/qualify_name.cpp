// Qualifying a name on Windows, by the rules as they stand: a name in the
// "\\?\" form is taken as it stands; otherwise one backslash at
// the end is dropped unless it follows a colon or another backslash, a bare
// drive names its current directory, the host makes the name full, and every
// "/" becomes a backslash. Bytes of a double-byte character of the current
// code page are never taken for a backslash, a colon or a "/".

#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// Whether the byte at `index` begins a double-byte character, found by
// walking from the start, since a trail byte can look like a lead byte.
bool is_single_byte(const char* name, std::size_t index) {
    std::size_t at = 0;
    while (at < index) {
        at += IsDBCSLeadByte(static_cast<BYTE>(name[at])) && name[at + 1] != '\0' ? 2u : 1u;
    }
    return at == index;
}

bool is_byte(const char* name, std::size_t index, char byte) {
    return name[index] == byte && is_single_byte(name, index);
}

// The code page must accept the name as it is.
bool is_valid_in_code_page(const char* name) {
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0) != 0;
}

// A name in the "\\?\" form goes to the file system as it stands: it is
// already full, and parsing it (dropping a trailing dot or blank, reading
// "nul" as the device) would lead to another file.
bool is_literal_form(const char* name) { return std::strncmp(name, "\\\\?\\", 4) == 0; }

}  // namespace

Status qualify_name(const char* name, char* out, std::size_t out_size) {
    char adjusted[qualified_name_size + 1];
    std::size_t length = std::strlen(name);
    if (length >= qualified_name_size || !is_valid_in_code_page(name)) return Status::failed;
    if (is_literal_form(name)) {
        if (length >= out_size) return Status::failed;
        std::memcpy(out, name, length + 1);
        return Status::ok;
    }
    std::memcpy(adjusted, name, length + 1);

    if (length >= 2 && is_byte(adjusted, length - 1, '\\') && !is_byte(adjusted, length - 2, ':') &&
        !is_byte(adjusted, length - 2, '\\')) {
        adjusted[--length] = '\0';
    } else if (length >= 1 && is_byte(adjusted, length - 1, ':')) {
        adjusted[length++] = '.';
        adjusted[length] = '\0';
    }

    const DWORD size = static_cast<DWORD>(out_size);
    const DWORD written = GetFullPathNameA(adjusted, size, out, nullptr);
    if (written == 0 || written >= size) return Status::failed;
    for (std::size_t at = 0; out[at] != '\0'; ++at) {
        if (IsDBCSLeadByte(static_cast<BYTE>(out[at])) && out[at + 1] != '\0') {
            ++at;
        } else if (out[at] == '/') {
            out[at] = '\\';
        }
    }
    return Status::ok;
}

}  // namespace platform
