// Closing a stream: pending output first, then the handle, then the record.
// A plain stream whose close failed stays open, and the end of the run tries
// once more; a handle the platform was asked to close is never closed again,
// since the host may have given its number to another file by then. A
// replacement is put in place only when all of its output was written;
// otherwise it is given up and the file keeps its old content.

#include "platform/platform.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_set.h"
#include "text_streams/stream_record.h"
#include "text_streams/text_stream.h"

namespace {

bool close_plain(TextStream* stream) {
    if (stream->handle_released) {
        // A second try after a failed platform close: nothing is left to do.
        release_stream_record(stream);
        return false;
    }
    if (stream->last_op == op_write && !flush_stream(stream)) return false;
    stream->handle_released = true;
    if (platform::close_file(stream->handle) != platform::Status::ok) {
        stream->error_flag = true;
        return false;
    }
    release_stream_record(stream);
    return true;
}

// The batch close of one: put in place when its output was written whole,
// given up otherwise.
bool close_replacement(TextStream* stream) {
    platform::Status result;
    close_replacement_streams(&stream, &result, 1);
    return result == platform::Status::ok;
}

}  // namespace

const StreamOperations plain_operations = {platform::write_file, close_plain};
const StreamOperations replacement_operations = {platform::write_replacement, close_replacement};

bool close_stream(TextStream* stream) {
    const InterruptsHeld held;
    if (stream == nullptr || !is_open_stream(stream)) return false;
    return stream->operations->close(stream);
}
