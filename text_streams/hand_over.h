// Internal to the text streams: how buffered output reaches the platform.
#pragma once

#include <cstddef>

#include "text_streams/stream_record.h"

// Hands untranslated output to the platform, each LF as CR LF, in as few
// platform writes as the stream's staging area allows: a full buffer's worth always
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
    std::size_t staged_count_ = 0;
    bool failed_ = false;
};
