// The end-of-run handling: every stream still open is closed as the program
// would have closed it, so buffered output is written and a replacement
// still pending is given up or put in place by the close's own rules.

#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

void close_all_streams() {
    for (int index = 0; index < max_open_streams; ++index) {
        TextStream* record = stream_record_at(index);
        if (record != nullptr) close_stream(record);
    }
}
