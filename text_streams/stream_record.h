// Internal to the text streams: what a stream holds. Callers see only the
// name TextStream (text_stream.h); the layer's own files include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text_streams/text_stream.h"

constexpr std::int32_t buffer_size = 4096;

// What one byte of output can become: an LF leaves as CR LF.
constexpr std::size_t most_bytes_per_byte_handed_over = 2;

enum StreamAccess { access_read, access_write };
enum Buffering { full_buffering, line_buffering };
enum LastOp { op_none, op_read, op_write, op_flushed };

constexpr int no_lookahead = -1;

// What a stream does with its handle, decided once at the open: a plain
// stream writes to it and closes it; a replacement writes through the
// replacement and puts its content in place or gives it up.
struct StreamOperations {
    platform::Status (*write)(platform::Handle handle, const void* from, std::size_t size,
                              std::size_t* accepted);
    // The work of close_stream on a stream that is open.
    bool (*close)(TextStream* stream);
};

extern const StreamOperations plain_operations;
extern const StreamOperations replacement_operations;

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
    const StreamOperations* operations = &plain_operations;  // how it writes and closes
    bool handle_released = false;       // the platform close ran, even if it failed
    platform::FileIdentity identity = {};  // the file as it was when it was opened
    bool identity_known = false;
    // Where output is translated on its way to the platform: a full buffer
    // fits, so it leaves in one write. Scratch, filled anew by every
    // hand-over, so it needs no start value; it lives here rather than on
    // the stack, so that writing works on a small stack.
    unsigned char staged[most_bytes_per_byte_handed_over * buffer_size];
};
