#include "text_streams/stream_set.h"

#include <new>

#include "text_streams/stream_record.h"

namespace {

// Global, because the end-of-run handling must find whatever is still open:
// every stream is made in one of these places, which also means that opening
// a stream obtains no memory. The places are raw storage and a record is
// made only when a stream opens, so starting the program touches none of
// them. The stream layer keeps no other global state.
alignas(TextStream) unsigned char record_places[max_open_streams][sizeof(TextStream)];
bool place_in_use[max_open_streams];

TextStream* record_in(int index) {
    return std::launder(reinterpret_cast<TextStream*>(record_places[index]));
}

int index_of(const TextStream* stream) {
    for (int index = 0; index < max_open_streams; ++index) {
        if (static_cast<const void*>(record_places[index]) == static_cast<const void*>(stream)) {
            return index;
        }
    }
    return -1;
}

}  // namespace

TextStream* acquire_stream_record() {
    for (int index = 0; index < max_open_streams; ++index) {
        if (!place_in_use[index]) {
            // Made anew in place: every field takes its start value.
            TextStream* record = ::new (static_cast<void*>(record_places[index])) TextStream;
            place_in_use[index] = true;
            return record;
        }
    }
    return nullptr;
}

void release_stream_record(TextStream* stream) {
    const int index = index_of(stream);
    if (index >= 0) place_in_use[index] = false;
}

bool is_open_stream(const TextStream* stream) {
    const int index = index_of(stream);
    return index >= 0 && place_in_use[index];
}

TextStream* stream_record_at(int index) { return place_in_use[index] ? record_in(index) : nullptr; }

void release_every_stream_record() {
    for (bool& in_use : place_in_use) in_use = false;
}
