#include "text_streams/stream_set.h"

#include <new>

#include "text_streams/stream_record.h"

namespace {

// Global, because the end-of-run handling must find whatever is still open:
// every stream is one of these records, which also means that opening a
// stream obtains no memory. The stream layer keeps no other global state;
// the host keeps its own, for its signal handlers: the replacement that is
// pending, so an interrupt can remove its temporary file, and the interrupt
// that arrived while one was held.
TextStream open_streams[max_open_streams];

}  // namespace

TextStream* acquire_stream_record() {
    for (TextStream& record : open_streams) {
        if (!record.is_open) {
            // Made anew in place: every field takes its start value, and no
            // copy of a whole record passes through the stack.
            ::new (static_cast<void*>(&record)) TextStream;
            record.is_open = true;
            return &record;
        }
    }
    return nullptr;
}

void release_stream_record(TextStream* stream) { stream->is_open = false; }

bool is_open_stream(const TextStream* stream) {
    for (const TextStream& record : open_streams) {
        if (&record == stream) return record.is_open;
    }
    return false;
}

TextStream* stream_record(int index) { return &open_streams[index]; }
