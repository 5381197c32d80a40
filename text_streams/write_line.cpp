// Writing one line: the text up to its first zero byte, then an LF, gathered
// in the stream's buffer untranslated. A disk file or a pipe lets the buffer
// fill before it leaves; a character device gets each line at once.

#include <cstring>

#include "text_streams/hand_over.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_record.h"
#include "text_streams/text_stream.h"

namespace {

bool hand_over_buffer(TextStream* stream) {
    HandOver hand_over(stream);
    hand_over.add(stream->buffer, static_cast<std::size_t>(stream->pending_count));
    stream->pending_count = 0;
    stream->cursor = 0;
    return hand_over.finish();
}

// Copies bytes behind those held; a buffer that fills while bytes remain
// leaves first. One that fills with the last byte stays full until the next
// write or the flush.
bool store_fully_buffered(TextStream* stream, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        if (stream->pending_count == buffer_size && !hand_over_buffer(stream)) return false;
        std::size_t room = static_cast<std::size_t>(buffer_size - stream->pending_count);
        const std::size_t take = size < room ? size : room;
        std::memcpy(stream->buffer + stream->pending_count, bytes, take);
        stream->pending_count += static_cast<std::int32_t>(take);
        stream->cursor = stream->pending_count;
        stream->last_op = op_write;
        bytes += take;
        size -= take;
    }
    return true;
}

// Every line of a device ends with the LF this call adds, so all of it leaves
// now: what the buffer held, then the text, then the LF.
bool store_line_buffered(TextStream* stream, const unsigned char* text, std::size_t size) {
    static constexpr unsigned char line_end = '\n';
    HandOver hand_over(stream);
    hand_over.add(stream->buffer, static_cast<std::size_t>(stream->pending_count));
    hand_over.add(text, size);
    hand_over.add(&line_end, 1);
    stream->pending_count = 0;
    stream->cursor = 0;
    stream->last_op = op_write;
    return hand_over.finish();
}

}  // namespace

std::int32_t write_line(TextStream* stream, const char* text) {
    const InterruptsHeld held;
    if (stream == nullptr || text == nullptr) return -1;
    // A read stream's buffer holds input: the wrong direction spoils the
    // stream, which then delivers nothing of what it holds either.
    if (stream->access != access_write) stream->error_flag = true;
    if (stream->error_flag) return -1;
    const std::size_t length = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    static constexpr unsigned char line_end = '\n';

    bool written;
    if (stream->buffering == line_buffering) {
        written = store_line_buffered(stream, bytes, length);
    } else {
        written = store_fully_buffered(stream, bytes, length) &&
                  store_fully_buffered(stream, &line_end, 1);
    }
    return written ? static_cast<std::int32_t>(length + 1) : -1;
}

bool flush_stream(TextStream* stream) {
    const InterruptsHeld held;
    if (stream == nullptr || stream->error_flag) return false;
    switch (stream->last_op) {
        case op_none:
            stream->last_op = op_flushed;
            return true;
        case op_write:
            // Output whose write failed is dropped, never tried again.
            if (!hand_over_buffer(stream)) return false;
            stream->last_op = op_flushed;
            return true;
        case op_read:
        case op_flushed:
            return true;
    }
    return true;
}
