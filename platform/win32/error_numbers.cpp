// The walk's and the open's calls with the host's number for a failure
// (platform.h): the thread's last error, cleared before the call so that a
// failure the call found by itself names no stale cause. The host's own
// calls set it on failure; an NTSTATUS is turned into it where it is read.

#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

void clear_cause() { SetLastError(ERROR_SUCCESS); }

Status with_cause(Status status, ErrorNumber* error) {
    if (status != Status::ok && error != nullptr) *error = static_cast<ErrorNumber>(GetLastError());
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
    text[0] = '\0';
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
    std::size_t kept = length < size ? length : 0;
    // The host ends its words with a full stop and a line end.
    while (kept > 0 && (text[kept - 1] == '\n' || text[kept - 1] == '\r' ||
                        text[kept - 1] == '.' || text[kept - 1] == ' ')) {
        --kept;
    }
    text[kept] = '\0';
}

}  // namespace platform
