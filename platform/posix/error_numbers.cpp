// The walk's and the open's calls with the host's number for a failure
// (platform.h): errno, cleared before the call so that a failure the call
// found by itself, with no system call failing, names no stale cause.

#include <errno.h>
#include <string.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// Starts a call: no cause yet.
void clear_cause() { errno = 0; }

Status with_cause(Status status, ErrorNumber* error) {
    if (status != Status::ok && error != nullptr) *error = errno;
    return status;
}

}  // namespace

Status look_up_named(const char* name, EntryKind* kind, FileIdentity* identity,
                     ErrorNumber* error) {
    clear_cause();
    return with_cause(look_up_named(name, kind, identity), error);
}

Status open_named_directory(const char* name, Handle* directory, ErrorNumber* error) {
    clear_cause();
    return with_cause(open_named_directory(name, directory), error);
}

Status open_named_file_directory(const char* name, Handle* directory, char* base,
                                 std::size_t base_size, ErrorNumber* error) {
    clear_cause();
    return with_cause(open_named_file_directory(name, directory, base, base_size), error);
}

Status open_directory_in(Handle directory, const char* name, Handle* subdirectory,
                         FileIdentity* identity, ErrorNumber* error) {
    clear_cause();
    return with_cause(open_directory_in(directory, name, subdirectory, identity), error);
}

Status read_directory(Handle directory, DirectoryEntry* entry, bool* ended, ErrorNumber* error) {
    clear_cause();
    return with_cause(read_directory(directory, entry, ended), error);
}

Status identify_entry(Handle directory, const char* name, FileIdentity* identity,
                      ErrorNumber* error) {
    clear_cause();
    return with_cause(identify_entry(directory, name, identity), error);
}

Status identify_entry_with_links(Handle directory, const char* name, FileIdentity* identity,
                                 std::uint64_t* links, ErrorNumber* error) {
    clear_cause();
    return with_cause(identify_entry_with_links(directory, name, identity, links), error);
}

Status open_file_in(Handle directory, const char* name, Handle* handle, HandleKind* kind,
                    ErrorNumber* error) {
    clear_cause();
    return with_cause(open_file_in(directory, name, handle, kind), error);
}

Status open_replacement_in(Handle read_handle, Handle directory, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind,
                           ErrorNumber* error) {
    clear_cause();
    return with_cause(open_replacement_in(read_handle, directory, name, read, handle, kind),
                      error);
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
