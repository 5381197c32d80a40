// Text streams: the program's only way to a file. Inside the program a line
// ends with LF; on disk CR LF reads as LF and every LF is written as CR LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr std::int32_t buffer_size = 4096;

enum StreamAccess { access_read, access_write };
enum Buffering { full_buffering, line_buffering };
enum LastOp { op_none, op_read, op_write, op_flushed };

constexpr int no_lookahead = -1;

struct TextStream;

// How a stream lets go of its handle, decided once at the open: a plain
// stream closes it; a replacement puts its content in place or gives it up.
struct StreamClosing {
    // The work of close_stream on a stream that is open.
    bool (*close)(TextStream* stream);
    // Lets the handle go with nothing written kept, when the open fails
    // after the handle was obtained.
    void (*give_up)(platform::Handle handle);
};

extern const StreamClosing plain_closing;
extern const StreamClosing replacement_closing;

// Every field starts as a freshly opened stream needs it, so clearing a
// record is assigning it a new one and no field can be missed.
struct TextStream {
    platform::Handle handle = 0;
    StreamAccess access = access_read;
    char file_name[platform::qualified_name_size] = {};
    bool is_device_or_pipe = false;     // not a disk file: it cannot be positioned
    Buffering buffering = full_buffering;
    unsigned char buffer[buffer_size] = {};
    std::int32_t pending_count = 0;     // bytes held in buffer
    std::int32_t cursor = 0;            // next byte to deliver (reading) or to fill (writing)
    int lookahead_byte = no_lookahead;  // a byte read but not yet delivered
    bool input_ended = false;           // a device or pipe sent its Ctrl-Z
    bool error_flag = false;            // sticky: set by a failed platform call, never cleared
    LastOp last_op = op_none;
    const StreamClosing* closing = &plain_closing;
    bool handle_released = false;       // the platform close ran, even if it failed
    bool is_open = false;               // member of the open-stream set
    platform::FileIdentity identity = {};  // the file as it was when it was opened
    bool identity_known = false;
};

// Opens `name` in mode "r" or "w". Returns no stream (nullptr) on failure.
TextStream* open_text_stream(const char* name, const char* mode);

// Closes `read_stream` and opens a write stream whose output replaces the
// content of the file it read, as a whole when the stream is closed, or not
// at all (see platform.h). No stream when `name` no longer leads to that
// file, or the file changed since it was opened.
TextStream* open_replacement_stream(TextStream* read_stream, const char* name);

// Delivers the next line, at most capacity - 1 bytes and a zero byte, into
// `line`; returns `line`, or nullptr when nothing was delivered.
char* read_line(TextStream* stream, char* line, std::int32_t capacity);

// Writes `text` up to its first zero byte and one LF; returns the count of
// bytes produced, or -1.
std::int32_t write_line(TextStream* stream, const char* text);

bool flush_stream(TextStream* stream);

bool close_stream(TextStream* stream);

// End-of-run handling: closes every stream still open.
void close_all_streams();
