// The unit tests' way into the stream layer. The program never calls these,
// so the linker leaves them out of it.

#include "text_streams/test_access.h"

#include <new>

#include "text_streams/stream_record.h"
#include "text_streams/stream_set.h"

void reset_stream_set() {
    for (int index = 0; index < max_open_streams; ++index) {
        ::new (static_cast<void*>(stream_record(index))) TextStream;
    }
}
