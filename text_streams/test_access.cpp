// The unit tests' way into the stream layer. The program never calls these,
// so the linker leaves them out of it.

#include "text_streams/test_access.h"

#include "text_streams/stream_set.h"

void reset_stream_set() {
    release_every_stream_record();
}
