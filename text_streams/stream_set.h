// The set of open streams, and the steps that opening, closing and writing
// share. Internal to the text streams.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "text_streams/text_stream.h"

// The most streams open at once; the program itself never has more than one.
constexpr int max_open_streams = 20;

// Takes a free record from the set, cleared; nullptr when all are in use.
TextStream* acquire_stream_record();

// Returns a record to the set.
void release_stream_record(TextStream* stream);

bool is_open_stream(const TextStream* stream);

// Holds interrupts for the lifetime of a stream operation, so none cuts into
// its platform calls or its bookkeeping.
class InterruptsHeld {
public:
    InterruptsHeld() { platform::hold_interrupts(); }
    ~InterruptsHeld() { platform::release_interrupts(); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// Hands untranslated output to the platform, each LF as CR LF, in as few
// platform writes as the staging area allows: a full buffer's worth always
// leaves in one. The first failed write sets error_flag and ends the hand-over.
class HandOver {
public:
    explicit HandOver(TextStream* stream) : stream_(stream) {}
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    void add(const unsigned char* bytes, std::size_t size);
    // Writes what is still staged; true when every byte reached the platform.
    bool finish();

private:
    bool write_staged();

    TextStream* stream_;
    unsigned char staged_[2 * buffer_size];
    std::size_t staged_count_ = 0;
    bool failed_ = false;
};
