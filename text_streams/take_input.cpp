// Turning the bytes of the file into the bytes of lines: CR LF becomes LF
// wherever the platform's reads happen to cut the file, and a Ctrl-Z ends a
// disk file only as its very last byte, a device or pipe at its first.

#include <cstring>

#include "platform/platform.h"
#include "text_streams/take_input.h"

namespace {

constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;
constexpr unsigned char ctrl_z = 26;

// Reads, with a failure of the platform recorded on the stream.
bool read_bytes(TextStream* stream, unsigned char* into, std::size_t size,
                std::size_t* got) {
    if (platform::read_file(stream->handle, into, size, got) == platform::Status::ok) {
        return true;
    }
    stream->error_flag = true;
    return false;
}

bool move_back_one_byte(TextStream* stream) {
    if (platform::set_file_position(stream->handle, -1, platform::SeekOrigin::current) ==
        platform::Status::ok) {
        return true;
    }
    stream->error_flag = true;
    return false;
}

// A disk file's Ctrl-Z is dropped only when it is the file's last byte. `got`
// bytes were just read, at the end of `length` bytes in all (the lookahead
// first); `asked` is what the read asked for. Returns the length to keep, or
// -1 when the platform failed.
long keep_before_final_ctrl_z(TextStream* stream, std::size_t length, std::size_t got,
                              std::size_t asked) {
    if (length == 0 || stream->buffer[length - 1] != ctrl_z) return static_cast<long>(length);
    if (got == 0) {
        // The lookahead was a Ctrl-Z and nothing follows it.
        return static_cast<long>(length - 1);
    }
    if (got == asked) {
        // A full read can end anywhere: a further byte says whether it did.
        unsigned char next;
        std::size_t next_got = 0;
        if (!read_bytes(stream, &next, 1, &next_got)) return -1;
        if (next_got == 1) return move_back_one_byte(stream) ? static_cast<long>(length) : -1;
    }
    // The Ctrl-Z is the file's last byte. When other bytes came with it, the
    // file position goes back onto it, so the next read meets it alone and
    // finds the end there.
    if (got > 1 && !move_back_one_byte(stream)) return -1;
    return static_cast<long>(length - 1);
}

// A device or pipe ends its input for good at its first Ctrl-Z.
std::size_t keep_before_first_ctrl_z(TextStream* stream, std::size_t length) {
    const void* found = std::memchr(stream->buffer, ctrl_z, length);
    if (found == nullptr) return length;
    stream->input_ended = true;
    return static_cast<std::size_t>(static_cast<const unsigned char*>(found) - stream->buffer);
}

// Joins CR LF pairs in place; a CR that ends the bytes is held back as the
// lookahead unless nothing can follow it. Returns the translated length.
std::size_t join_cr_lf(TextStream* stream, std::size_t length, bool more_may_follow) {
    unsigned char* bytes = stream->buffer;
    std::size_t out = 0;
    for (std::size_t in = 0; in < length; ++in) {
        const unsigned char byte = bytes[in];
        if (byte == cr) {
            if (in + 1 == length && more_may_follow) {
                stream->lookahead_byte = cr;
                break;
            }
            if (in + 1 < length && bytes[in + 1] == lf) {
                bytes[out++] = lf;
                ++in;
                continue;
            }
        }
        bytes[out++] = byte;
    }
    return out;
}

// A read that brought a single CR and nothing else: one more byte decides
// whether it is the first half of a CR LF pair.
std::size_t settle_lone_cr(TextStream* stream) {
    stream->lookahead_byte = no_lookahead;
    unsigned char next;
    std::size_t got = 0;
    if (!read_bytes(stream, &next, 1, &got) || got == 0) {
        stream->buffer[0] = cr;
        return 1;
    }
    if (next == lf) {
        stream->buffer[0] = lf;
        return 1;
    }
    stream->buffer[0] = cr;
    if (stream->is_device_or_pipe && next == ctrl_z) {
        stream->input_ended = true;
    } else {
        stream->lookahead_byte = next;
    }
    return 1;
}

}  // namespace

void take_input(TextStream* stream) {
    stream->pending_count = 0;
    stream->cursor = 0;
    if (stream->input_ended) return;

    // A held byte comes first; the read fills the rest, so the translated
    // bytes never outgrow the buffer.
    std::size_t held = 0;
    if (stream->lookahead_byte != no_lookahead) {
        stream->buffer[0] = static_cast<unsigned char>(stream->lookahead_byte);
        stream->lookahead_byte = no_lookahead;
        held = 1;
    }
    const std::size_t asked = buffer_size - held;
    std::size_t got = 0;
    if (!read_bytes(stream, stream->buffer + held, asked, &got)) return;
    std::size_t length = held + got;

    if (stream->is_device_or_pipe) {
        length = keep_before_first_ctrl_z(stream, length);
    } else {
        const long kept = keep_before_final_ctrl_z(stream, length, got, asked);
        if (kept < 0) return;
        length = static_cast<std::size_t>(kept);
    }

    // Nothing can follow a CR once the file has ended or the input is over.
    const bool more_may_follow = got > 0 && !stream->input_ended && length == held + got;
    std::size_t translated = join_cr_lf(stream, length, more_may_follow);
    if (translated == 0 && stream->lookahead_byte == cr) {
        translated = settle_lone_cr(stream);
        if (stream->error_flag) return;
    }
    stream->pending_count = static_cast<std::int32_t>(translated);
}
