// The bytes under the text: a file's old content read as it is, and content
// written as it is, for a run that records each file's old bytes and can put
// them back.

#include <cstring>

#include "platform/platform.h"
#include "text_streams/hand_over.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_record.h"
#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

// Works on a stream's handle directly, past the line buffer and the LF to CR LF translation.
// Reading at an offset gives up the stream's place as a line reader, and restart_read_stream
// brings it back to the first byte. Raw writes share the handle with buffered lines, so those are
// flushed first to keep the order. A failed platform read, write or positioning sets the sticky
// error_flag, which restarting and raw writing then refuse.
bool stream_file_identity(const TextStream* stream, platform::FileIdentity* identity) {
    if (!is_open_stream(stream) || !stream->identity_known) return false;
    *identity = stream->identity;
    return true;
}

// Gives the identity recorded at the open as three plain numbers; on false they are left
// untouched.
bool stream_file_number(const TextStream* stream, std::uint64_t* volume, std::uint64_t* index,
                        std::uint64_t* index_high) {
    if (!is_open_stream(stream) || !stream->identity_known) return false;
    *volume = stream->identity.volume;
    *index = stream->identity.index;
    *index_high = stream->identity.index_high;
    return true;
}

bool read_stream_file_at(TextStream* stream, std::uint64_t offset, void* into, std::size_t size,
                         std::size_t* got) {
    const InterruptsHeld held;
    *got = 0;
    if (!is_open_stream(stream) || stream->access != access_read || stream->is_device_or_pipe) {
        return false;
    }
    // What the buffer holds no longer follows the handle's position.
    stream->pending_count = 0;
    stream->cursor = 0;
    stream->lookahead_byte = no_lookahead;
    // Marks line input as ended until restart_read_stream clears it, since the handle now stands
    // wherever the raw read left it.
    stream->input_ended = true;
    if (platform::set_file_position(stream->handle, static_cast<std::int64_t>(offset),
                                    platform::SeekOrigin::start) != platform::Status::ok) {
        stream->error_flag = true;
        return false;
    }
    if (platform::read_file(stream->handle, into, size, got) != platform::Status::ok) {
        stream->error_flag = true;
        return false;
    }
    return true;
}

bool restart_read_stream(TextStream* stream) {
    const InterruptsHeld held;
    if (!is_open_stream(stream) || stream->access != access_read || stream->is_device_or_pipe ||
        stream->error_flag) {
        return false;
    }
    // Positioning comes first: if it fails, the buffered bytes and the cursor are still as they
    // were.
    if (platform::set_file_position(stream->handle, 0, platform::SeekOrigin::start) !=
        platform::Status::ok) {
        stream->error_flag = true;
        return false;
    }
    stream->pending_count = 0;
    stream->cursor = 0;
    stream->lookahead_byte = no_lookahead;
    stream->input_ended = false;
    stream->last_op = op_none;
    return true;
}

bool write_bytes(TextStream* stream, const void* bytes, std::size_t size) {
    const InterruptsHeld held;
    if (!is_open_stream(stream) || stream->access != access_write || stream->error_flag) {
        return false;
    }
    // Lines written before go first, as text.
    if (stream->last_op == op_write && !flush_stream(stream)) return false;
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        std::size_t accepted = 0;
        const platform::Status status =
            stream->operations->write(stream->handle, at, size, &accepted);
        // A write may take only part: of 10 bytes with 4 accepted, the next round sends the
        // remaining 6. Success with nothing accepted counts as failure, or the loop would never
        // end.
        if (status != platform::Status::ok || accepted == 0) {
            stream->error_flag = true;
            return false;
        }
        at += accepted;
        size -= accepted;
    }
    stream->last_op = op_flushed;
    return true;
}

// Ends the stream without flushing, so lines still in the buffer are dropped. The record is
// released whatever the platform call reports, and the pointer must not be used afterwards.
void abandon_replacement_stream(TextStream* stream) {
    const InterruptsHeld held;
    if (!is_open_stream(stream)) return;
    if (stream->operations == &replacement_operations) {
        platform::abandon_replacement(stream->handle);
    } else {
        platform::close_file(stream->handle);
    }
    release_stream_record(stream);
}
