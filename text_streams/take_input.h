#pragma once

#include "text_streams/stream_record.h"

// Refills an empty read buffer from the file under the text rules. Leaves it
// empty at the end of the input; sets error_flag when the platform fails.
void take_input(TextStream* stream);
