// Internal to the text streams: the set of stream records, from which every
// open takes one and to which every close returns it.
#pragma once

#include "text_streams/text_stream.h"

// The most streams open at once: the one-file program never has more than
// one, the tree program one for each file in flight.
constexpr int max_open_streams = 264;

// Takes a free record from the set, cleared; nullptr when all are in use.
TextStream* acquire_stream_record();

// Returns a record to the set.
void release_stream_record(TextStream* stream);

bool is_open_stream(const TextStream* stream);

// The open stream at `index`, 0 to max_open_streams - 1, or nullptr.
TextStream* stream_record_at(int index);

// Lets every record go at once, closing nothing; for the unit tests' fresh start.
void release_every_stream_record();
