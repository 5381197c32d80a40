// The host's cause of a failure on Linux: errno, and its words.

#include <errno.h>
#include <string.h>

#include <cstring>

#include "platform/error_cause.h"
#include "platform/platform.h"

namespace platform {

void clear_cause() { errno = 0; }

ErrorNumber last_cause() { return errno; }

// The workers' form of identify_entry, on this host alone.
Status identify_entry_with_links(Handle directory, const char* name, FileIdentity* identity,
                                 std::uint64_t* links, ErrorNumber* error) {
    clear_cause();
    const Status status = identify_entry_with_links(directory, name, identity, links);
    if (status != Status::ok && error != nullptr) *error = last_cause();
    return status;
}

void describe_error(ErrorNumber error, char* text, std::size_t size) {
    if (size == 0) return;
    char buffer[256];
    // The GNU form: the text may be a constant of the library's own.
    const char* words = strerror_r(error, buffer, sizeof buffer);
    const std::size_t length = std::strlen(words);
    const std::size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(text, words, kept);
    text[kept] = '\0';
}

}  // namespace platform
