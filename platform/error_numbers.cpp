// The walk's and the open's calls with the host's number for a failure
// (platform.h), the same on both hosts: the host's cause of the last
// failure is cleared before the call, so that a failure the call found by
// itself, with no system call failing, names no stale cause, and read on
// failure. Compiled into each host's library, since it calls the host's
// own calls.

#include "platform/error_cause.h"
#include "platform/platform.h"

namespace platform {

namespace {

Status with_cause(Status status, ErrorNumber* error) {
    if (status != Status::ok && error != nullptr) *error = last_cause();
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

}  // namespace platform
