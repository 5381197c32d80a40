/*
 * Builds the fault line by chaining appends into the caller's buffer, each taking the length so
 * far and returning the new one; no zero byte is added, so only the returned length marks the end.
 */
#include "platform/fault_line.h"

namespace platform {

namespace {

std::size_t append(char* out, std::size_t length, const char* text) {
    while (*text != '\0') out[length++] = *text++;
    return length;
}

std::size_t append_hex(char* out, std::size_t length, std::uint64_t value) {
    // A 64-bit value has at most sixteen hex digits.
    char digits[16];
    std::size_t count = 0;
    // Runs at least once, so zero gives "0x0". Digits come lowest first: 0x1f is stored as 'f',
    // '1', then copied out backwards.
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    out[length++] = '0';
    out[length++] = 'x';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

}  // namespace

// The fixed text and two full-width numbers take 65 bytes, which leaves 31 of the 96 for `kind`
// and `line_end` together.
std::size_t fault_line(char (&out)[fault_line_size], const char* kind, std::uint64_t code,
                       std::uintptr_t address, const char* line_end) {
    std::size_t length = append(out, 0, "rewrite: fault: ");
    length = append(out, length, kind);
    length = append(out, length, " ");
    length = append_hex(out, length, code);
    length = append(out, length, " at address ");
    length = append_hex(out, length, address);
    return append(out, length, line_end);
}

}  // namespace platform
