// Shared helpers for the unit tests that run over the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "text_streams/stream_set.h"
#include "text_streams/text_stream.h"

// A stream's buffer as the platform sees it: a disk file is read this many
// bytes at a time, and a full buffer of output leaves in one write.
constexpr std::size_t stream_buffer_bytes = 4096;

// Each test starts with an empty fake platform and no stream open; a misuse
// of the platform fails the test. The records of streams earlier tests left
// open are freed without closing anything, as at the start of the process:
// their handles were the fake's, which is reset as well.
class FakePlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        release_every_stream_record();
        fake::report_misuse_to([](const char* rule) { ADD_FAILURE() << rule; });
    }
    void TearDown() override { close_all_streams(); }
};

// Reads the file called "f" line by line with the given capacity until a call
// delivers nothing; each line is what the buffer held before its zero byte
// (or all stored bytes, when a zero byte of the file stands inside it).
inline std::vector<std::string> read_lines(std::int32_t capacity = 12) {
    std::vector<std::string> lines;
    TextStream* stream = open_text_stream("f", "r");
    if (stream == nullptr) return {"<no stream>"};
    std::vector<char> line(static_cast<std::size_t>(capacity) + 1, '\x7f');
    for (int i = 0; i < 10000; ++i) {
        std::fill(line.begin(), line.end(), '\x7f');
        if (read_line(stream, line.data(), capacity) == nullptr) break;
        // The zero byte that read_line adds is the last zero before the fill.
        std::size_t end = static_cast<std::size_t>(capacity);
        while (end > 0 && line[end - 1] == '\x7f') --end;
        lines.emplace_back(line.data(), end - 1);
    }
    close_stream(stream);
    return lines;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}
