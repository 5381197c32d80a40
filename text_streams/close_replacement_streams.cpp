// Closing several replacements at once: each one's output is written out as
// close_stream would write it, and those written whole are committed in one
// platform call, which shares its syncs among them.

#include "platform/platform.h"
#include "text_streams/interrupts_held.h"
#include "text_streams/stream_record.h"
#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

namespace {

// A stream whose output all reached the platform; any other is given up.
bool written_whole(TextStream* stream) {
    bool written = true;
    if (stream->last_op == op_write) written = flush_stream(stream);
    return written && !stream->error_flag;
}

// What a commit tells the caller: in place, not the file that was read, or
// failed for any other cause.
platform::Status result_of_commit(platform::Status status) {
    return status == platform::Status::ok || status == platform::Status::changed
               ? status
               : platform::Status::failed;
}

}  // namespace

void close_replacement_streams(TextStream* const* streams, platform::Status* results,
                               std::size_t count) {
    const InterruptsHeld held;
    // As many as the host may have pending at once.
    constexpr std::size_t most = platform::max_pending_replacements;
    platform::Handle handles[most];
    platform::Status statuses[most];
    std::size_t slot_of[most];
    std::size_t committing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        TextStream* stream = streams[i];
        results[i] = platform::Status::failed;
        if (!is_open_stream(stream)) continue;
        if (stream->operations != &replacement_operations) {
            results[i] = close_stream(stream) ? platform::Status::ok : platform::Status::failed;
            continue;
        }
        if (written_whole(stream) && committing < most) {
            handles[committing] = stream->handle;
            slot_of[committing] = i;
            ++committing;
        } else {
            platform::abandon_replacement(stream->handle);
        }
        // Either way the handle is the platform's now.
        release_stream_record(stream);
    }
    platform::commit_replacements(handles, statuses, committing);
    for (std::size_t k = 0; k < committing; ++k) {
        results[slot_of[k]] = result_of_commit(statuses[k]);
    }
}
