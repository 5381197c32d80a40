// Opening a file that a walk of a directory found: relative to the
// directory's handle, by the name exactly as the directory holds it, and
// with the reason when it cannot be opened.

#include <cstring>

#include "platform/platform.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_record.h"
#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

namespace {

StreamFailure failure_of(platform::Status status) {
    switch (status) {
        case platform::Status::ok: return StreamFailure::none;
        case platform::Status::sharing_conflict: return StreamFailure::in_use;
        case platform::Status::changed: return StreamFailure::changed;
        case platform::Status::missing_right: return StreamFailure::missing_right;
        case platform::Status::kernel_file: return StreamFailure::kernel_file;
        case platform::Status::failed:
        case platform::Status::too_many_open_files: break;
    }
    return StreamFailure::failed;
}

// When an open finds the process out of handles, this many more are asked
// for, once, and the open is tried once more (as for a named file).
constexpr int handles_asked_for_when_out = 64;

bool keep_name(TextStream* stream, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length >= sizeof stream->file_name) return false;
    std::memcpy(stream->file_name, name, length + 1);
    return true;
}

}  // namespace

TextStream* open_text_stream_in(const FileInDirectory& file, StreamFailure* why, int* error) {
    const InterruptsHeld held;
    *why = StreamFailure::failed;
    platform::ErrorNumber cause = 0;
    TextStream* stream = acquire_stream_record();
    if (stream == nullptr) return nullptr;
    if (file.name == nullptr || !keep_name(stream, file.name)) {
        release_stream_record(stream);
        return nullptr;
    }
    stream->access = access_read;
    platform::HandleKind kind = platform::HandleKind::disk_file;
    platform::Status opened =
        platform::open_file_in(file.directory, file.name, &stream->handle, &kind, &cause);
    if (opened == platform::Status::too_many_open_files &&
        platform::add_file_handles(handles_asked_for_when_out) == platform::Status::ok) {
        opened = platform::open_file_in(file.directory, file.name, &stream->handle, &kind, &cause);
    }
    if (opened != platform::Status::ok) {
        *why = failure_of(opened);
        if (error != nullptr) *error = cause;
        release_stream_record(stream);
        return nullptr;
    }
    // Only a disk file is opened here, and a new handle stands at its start.
    stream->is_device_or_pipe = kind != platform::HandleKind::disk_file;
    stream->identity_known =
        platform::identify_file(stream->handle, &stream->identity) == platform::Status::ok;
    *why = StreamFailure::none;
    return stream;
}

TextStream* open_replacement_stream_in(TextStream* read_stream, const FileInDirectory& file,
                                       StreamFailure* why, int* error) {
    const InterruptsHeld held;
    *why = StreamFailure::failed;
    platform::ErrorNumber cause = 0;
    if (!is_open_stream(read_stream) || read_stream->access != access_read) return nullptr;
    const platform::Handle read_handle = read_stream->handle;
    const platform::FileIdentity identity = read_stream->identity;
    const bool known = read_stream->identity_known;
    // The read's handle goes on to the replacement, which holds the file
    // from the read to the moment the new content is in place.
    release_stream_record(read_stream);
    TextStream* stream = known ? acquire_stream_record() : nullptr;
    if (stream == nullptr || file.name == nullptr || !keep_name(stream, file.name)) {
        if (stream != nullptr) release_stream_record(stream);
        platform::close_file(read_handle);
        return nullptr;
    }
    stream->access = access_write;
    stream->operations = &replacement_operations;
    platform::HandleKind kind = platform::HandleKind::disk_file;
    platform::Status opened = platform::open_replacement_in(
        read_handle, file.directory, file.name, identity, &stream->handle, &kind, &cause);
    if (opened == platform::Status::too_many_open_files &&
        platform::add_file_handles(handles_asked_for_when_out) == platform::Status::ok) {
        opened = platform::open_replacement_in(read_handle, file.directory, file.name, identity,
                                               &stream->handle, &kind, &cause);
    }
    if (opened != platform::Status::ok) {
        // Out of handles, the read's handle is still this side's to close.
        if (opened == platform::Status::too_many_open_files) platform::close_file(read_handle);
        *why = failure_of(opened);
        if (error != nullptr) *error = cause;
        release_stream_record(stream);
        return nullptr;
    }
    stream->is_device_or_pipe = kind != platform::HandleKind::disk_file;
    if (kind == platform::HandleKind::character_device) stream->buffering = line_buffering;
    // The file that takes the new content: the new file, or the file
    // itself when it is written in place.
    stream->identity_known =
        platform::identify_file(stream->handle, &stream->identity) == platform::Status::ok;
    *why = StreamFailure::none;
    return stream;
}
