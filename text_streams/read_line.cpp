// Delivering one line: up to and including its LF, or as much of it as the
// caller's buffer takes; the rest stays for the next call.

#include <cstring>

#include "text_streams/interrupts_held.h"
#include "text_streams/take_input.h"
#include "text_streams/stream_record.h"
#include "text_streams/text_stream.h"

char* read_line(TextStream* stream, char* line, std::int32_t capacity) {
    const InterruptsHeld held;
    if (stream == nullptr || line == nullptr || capacity < 2) return nullptr;
    // A write stream's buffer holds output, not input: the wrong direction
    // spoils the stream, which then writes nothing of what it holds either.
    if (stream->access != access_read) stream->error_flag = true;
    if (stream->error_flag) return nullptr;
    if (stream->pending_count == 0) take_input(stream);

    std::int32_t stored = 0;
    std::int32_t allowed = capacity;
    while (stream->pending_count > 0) {
        const std::int32_t n = stream->pending_count < allowed - 1 ? stream->pending_count
                                                                     : allowed - 1;
        const unsigned char* from = stream->buffer + stream->cursor;
        const void* lf = std::memchr(from, '\n', static_cast<std::size_t>(n));
        const std::int32_t take =
            lf == nullptr ? n : static_cast<std::int32_t>(static_cast<const unsigned char*>(lf) - from) + 1;
        std::memcpy(line + stored, from, static_cast<std::size_t>(take));
        stored += take;
        stream->cursor += take;
        stream->pending_count -= take;
        if (lf != nullptr) break;
        allowed -= take;
        // A full line buffer ends the call; an LF that did not fit waits.
        if (allowed <= 1) break;
        if (stream->pending_count == 0) take_input(stream);
    }

    if (stored == 0) return nullptr;
    stream->last_op = op_read;
    // A failed read spoils the whole line: what was stored stays, unended.
    if (stream->error_flag) return nullptr;
    line[stored] = '\0';
    return line;
}
