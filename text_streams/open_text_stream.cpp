// Opening a text stream: checking and qualifying the name, the platform open
// with its one retry for more handles, the kind of the handle, the start.

#include <cstring>

#include "platform/platform.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_set.h"
#include "text_streams/stream_record.h"
#include "text_streams/text_stream.h"

namespace {

// Names are bytes; tab to carriage return (9 to 13) and the blank count as
// white space at the end.
constexpr unsigned char tab = 9;
constexpr unsigned char carriage_return = 13;

bool is_trailing_white_space(unsigned char byte) {
    return (byte >= tab && byte <= carriage_return) || byte == ' ';
}

// A name, once its trailing white space is gone, must leave room for its zero
// byte in the qualified-name area.
constexpr std::size_t longest_name = platform::qualified_name_size - 1;

// Copies `name` into `copy` without its trailing white space; fails for a name
// that begins with a comma, is white space only, or is too long.
bool copy_name(const char* name, char (&copy)[platform::qualified_name_size]) {
    if (name[0] == ',') return false;
    std::size_t length = std::strlen(name);
    while (length > 0 && is_trailing_white_space(static_cast<unsigned char>(name[length - 1]))) {
        --length;
    }
    if (length == 0 || length > longest_name) return false;
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    return true;
}

enum class OpenKind { plain, replacement };

// What a replacement is opened from: the read of the same file, whose
// handle the replacement takes over.
struct ReadOfFile {
    platform::Handle handle = 0;
    platform::FileIdentity identity = {};
};

platform::Status open_once(const char* file_name, StreamAccess access,
                           OpenKind kind, const ReadOfFile& read,
                           platform::Handle* handle, platform::HandleKind* handle_kind) {
    if (kind == OpenKind::replacement) {
        return platform::open_replacement(read.handle, file_name, read.identity, handle,
                                          handle_kind);
    }
    const platform::Access platform_access =
        access == access_read ? platform::Access::read : platform::Access::write;
    return platform::open_file(file_name, platform_access, handle, handle_kind);
}

// When an open finds the process out of handles, this many more are asked
// for, once, and the open is tried once more.
constexpr int handles_asked_for_when_out = 64;

platform::Status open_with_retry(const char* file_name, StreamAccess access,
                                 OpenKind kind, const ReadOfFile& read,
                                 platform::Handle* handle, platform::HandleKind* handle_kind) {
    platform::Status status = open_once(file_name, access, kind, read, handle, handle_kind);
    if (status == platform::Status::too_many_open_files &&
        platform::add_file_handles(handles_asked_for_when_out) == platform::Status::ok) {
        status = open_once(file_name, access, kind, read, handle, handle_kind);
    }
    return status;
}

// A replacement whose open never reached the platform, or came back out of
// handles, still holds the read's handle.
void let_read_go(OpenKind kind, const ReadOfFile& read) {
    if (kind == OpenKind::replacement) platform::close_file(read.handle);
}

TextStream* open_stream(const char* name, StreamAccess access, OpenKind kind,
                        const ReadOfFile& read) {
    char copy[platform::qualified_name_size];
    TextStream* stream = nullptr;
    if (name == nullptr || name[0] == '\0' || !copy_name(name, copy) ||
        (stream = acquire_stream_record()) == nullptr) {
        let_read_go(kind, read);
        return nullptr;
    }
    stream->access = access;
    stream->operations = kind == OpenKind::replacement ? &replacement_operations : &plain_operations;

    platform::HandleKind handle_kind = platform::HandleKind::disk_file;
    if (platform::qualify_name(copy, stream->file_name, sizeof stream->file_name) !=
        platform::Status::ok) {
        let_read_go(kind, read);
        release_stream_record(stream);
        return nullptr;
    }
    const platform::Status opened =
        open_with_retry(stream->file_name, access, kind, read, &stream->handle, &handle_kind);
    if (opened != platform::Status::ok) {
        if (opened == platform::Status::too_many_open_files) let_read_go(kind, read);
        release_stream_record(stream);
        return nullptr;
    }

    stream->is_device_or_pipe = handle_kind != platform::HandleKind::disk_file;
    if (handle_kind == platform::HandleKind::character_device) {
        stream->buffering = line_buffering;
    }
    // A replacement is a new file, or the file just emptied: it already stands
    // at its start.
    if (!stream->is_device_or_pipe && kind == OpenKind::plain &&
        platform::set_file_position(stream->handle, 0, platform::SeekOrigin::start) !=
            platform::Status::ok) {
        // Whatever the close reports, the handle is gone.
        platform::close_file(stream->handle);
        release_stream_record(stream);
        return nullptr;
    }
    // What the file read is now: a later replacement must find the same
    // file, unchanged. A host that cannot tell leaves the file never replaced.
    if (access == access_read) {
        stream->identity_known =
            platform::identify_file(stream->handle, &stream->identity) == platform::Status::ok;
    }
    return stream;
}

}  // namespace

TextStream* open_text_stream(const char* name, const char* mode) {
    const InterruptsHeld held;
    if (mode == nullptr) return nullptr;
    // Only the first letter of the mode matters: "r" reads, "w" writes.
    StreamAccess access;
    if (mode[0] == 'r') {
        access = access_read;
    } else if (mode[0] == 'w') {
        access = access_write;
    } else {
        return nullptr;
    }
    return open_stream(name, access, OpenKind::plain, ReadOfFile{});
}

TextStream* open_replacement_stream(TextStream* read_stream, const char* name) {
    const InterruptsHeld held;
    if (!is_open_stream(read_stream) || read_stream->access != access_read) return nullptr;
    const ReadOfFile read = {read_stream->handle, read_stream->identity};
    const bool known = read_stream->identity_known;
    // The read's handle goes on to the replacement, which holds the file
    // from the read to the moment the new content is in place.
    release_stream_record(read_stream);
    if (!known) {
        platform::close_file(read.handle);
        return nullptr;
    }
    return open_stream(name, access_write, OpenKind::replacement, read);
}
