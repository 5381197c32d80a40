// Opening a text stream, for reading, for writing, or as the replacement of
// a file just read. There is one open; what tells a name a person typed from
// an entry a walk found in a directory is the target it is given:
// - a typed name passes the name rules and is qualified, and a link under it
//   is followed as the host's rule for typed names says;
// - a found entry is used exactly as the directory holds it, and a link
//   there is never followed; only a file is opened.
// Both then go through the same steps: the platform open with its one retry
// for more handles, the kind of the handle, and the identity of its file.

#include <cstring>

#include "platform/platform.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_record.h"
#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

namespace {

// --- The name rules for a typed name ---------------------------------------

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

// --- The target ------------------------------------------------------------

// What an open is aimed at: a typed name, or an entry of an open directory.
struct Target {
    const char* name = nullptr;
    bool in_directory = false;
    platform::Handle directory = 0;
};

Target typed(const char* name) { return {name, false, 0}; }
Target found(const FileInDirectory& file) { return {file.name, true, file.directory}; }

// Puts the name the stream keeps in `stream->file_name`: a typed one after
// the name rules, qualified; a found one exactly as the directory holds it.
bool take_name(TextStream* stream, const Target& target) {
    if (target.name == nullptr || target.name[0] == '\0') return false;
    if (target.in_directory) {
        const std::size_t length = std::strlen(target.name);
        if (length >= sizeof stream->file_name) return false;
        std::memcpy(stream->file_name, target.name, length + 1);
        return true;
    }
    char copy[platform::qualified_name_size];
    return copy_name(target.name, copy) &&
           platform::qualify_name(copy, stream->file_name, sizeof stream->file_name) ==
               platform::Status::ok;
}

// What a replacement is opened from: the read of the same file, whose
// handle the replacement takes over.
struct ReadOfFile {
    platform::Handle handle = 0;
    platform::FileIdentity identity = {};
};

// --- The open ----------------------------------------------------------------

platform::Status open_once(TextStream* stream, const Target& target, const ReadOfFile* read,
                           platform::HandleKind* kind, platform::ErrorNumber* cause) {
    const char* name = stream->file_name;
    if (read != nullptr) {
        if (target.in_directory) {
            return platform::open_replacement_in(read->handle, target.directory, name,
                                                 read->identity, &stream->handle, kind, cause);
        }
        return platform::open_replacement(read->handle, name, read->identity, &stream->handle,
                                          kind);
    }
    if (target.in_directory) {
        return platform::open_file_in(target.directory, name, &stream->handle, kind, cause);
    }
    const platform::Access access =
        stream->access == access_read ? platform::Access::read : platform::Access::write;
    return platform::open_file(name, access, &stream->handle, kind);
}

// When an open finds the process out of handles, this many more are asked
// for, once, and the open is tried once more.
constexpr int handles_asked_for_when_out = 64;

platform::Status open_with_retry(TextStream* stream, const Target& target,
                                 const ReadOfFile* read, platform::HandleKind* kind,
                                 platform::ErrorNumber* cause) {
    platform::Status status = open_once(stream, target, read, kind, cause);
    if (status == platform::Status::too_many_open_files &&
        platform::add_file_handles(handles_asked_for_when_out) == platform::Status::ok) {
        status = open_once(stream, target, read, kind, cause);
    }
    return status;
}

// Opens a stream on `target`; `read` is the read the stream replaces, or
// nullptr for a plain open. A replacement takes the read's handle over:
// whatever becomes of the open, the handle is let go by the time it returns.
TextStream* open_stream(const Target& target, StreamAccess access, const ReadOfFile* read,
                        platform::Status* why, platform::ErrorNumber* error) {
    *why = platform::Status::failed;
    TextStream* stream = acquire_stream_record();
    if (stream == nullptr || !take_name(stream, target)) {
        if (stream != nullptr) release_stream_record(stream);
        if (read != nullptr) platform::close_file(read->handle);
        return nullptr;
    }
    stream->access = access;
    stream->operations = read != nullptr ? &replacement_operations : &plain_operations;

    platform::HandleKind kind = platform::HandleKind::disk_file;
    platform::ErrorNumber cause = 0;
    const platform::Status opened = open_with_retry(stream, target, read, &kind, &cause);
    if (opened != platform::Status::ok) {
        // Out of handles, the read's handle is still this side's to close.
        if (read != nullptr && opened == platform::Status::too_many_open_files) {
            platform::close_file(read->handle);
        }
        *why = opened;
        if (error != nullptr) *error = cause;
        release_stream_record(stream);
        return nullptr;
    }

    stream->is_device_or_pipe = kind != platform::HandleKind::disk_file;
    if (kind == platform::HandleKind::character_device) stream->buffering = line_buffering;
    // A typed name may lead to a device or a file another handle shares; a
    // disk file is set at its start. A replacement is a new file or the file
    // just emptied, and a found entry a new handle of a file: both already
    // stand at their start.
    if (!stream->is_device_or_pipe && read == nullptr && !target.in_directory &&
        platform::set_file_position(stream->handle, 0, platform::SeekOrigin::start) !=
            platform::Status::ok) {
        // Whatever the close reports, the handle is gone.
        platform::close_file(stream->handle);
        release_stream_record(stream);
        return nullptr;
    }
    // What the file read is now: a later replacement must find the same
    // file, unchanged, and a host that cannot tell leaves the file never
    // replaced. For a replacement of a found entry, the file that takes the
    // new content (the new file, or the file itself when it is written in
    // place), which a run over a tree records; a typed name's is never asked.
    if (access == access_read || target.in_directory) {
        stream->identity_known =
            platform::identify_file(stream->handle, &stream->identity) == platform::Status::ok;
    }
    *why = platform::Status::ok;
    return stream;
}

// Ends the read a replacement is opened from. Its handle goes on to the
// replacement, which holds the file from the read to the moment the new
// content is in place; false, the handle closed, when the stream is no read
// or its file's identity is not known.
bool hand_over_read(TextStream* read_stream, ReadOfFile* read) {
    if (!is_open_stream(read_stream) || read_stream->access != access_read) return false;
    read->handle = read_stream->handle;
    read->identity = read_stream->identity;
    const bool known = read_stream->identity_known;
    release_stream_record(read_stream);
    if (!known) platform::close_file(read->handle);
    return known;
}

TextStream* open_replacement(TextStream* read_stream, const Target& target,
                             platform::Status* why, platform::ErrorNumber* error) {
    *why = platform::Status::failed;
    ReadOfFile read;
    if (!hand_over_read(read_stream, &read)) return nullptr;
    return open_stream(target, access_write, &read, why, error);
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
    platform::Status why;
    return open_stream(typed(name), access, nullptr, &why, nullptr);
}

TextStream* open_replacement_stream(TextStream* read_stream, const char* name) {
    const InterruptsHeld held;
    platform::Status why;
    return open_replacement(read_stream, typed(name), &why, nullptr);
}

TextStream* open_text_stream_in(const FileInDirectory& file, platform::Status* why, int* error) {
    const InterruptsHeld held;
    return open_stream(found(file), access_read, nullptr, why, error);
}

TextStream* open_replacement_stream_in(TextStream* read_stream, const FileInDirectory& file,
                                       platform::Status* why, int* error) {
    const InterruptsHeld held;
    return open_replacement(read_stream, found(file), why, error);
}
