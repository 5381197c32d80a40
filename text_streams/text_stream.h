// Text streams: the program's only way to a file. Inside the program a line
// ends with LF; on disk CR LF reads as LF and every LF is written as CR LF.
#pragma once

#include <cstdint>

// A stream is opaque to its callers: they hold a pointer and pass it to the
// operations below. What it holds is the layer's own business.
struct TextStream;

// Opens `name` in mode "r" or "w". Returns no stream (nullptr) on failure.
TextStream* open_text_stream(const char* name, const char* mode);

// Closes `read_stream` and opens a write stream whose output replaces the
// content of the file it read, as a whole when the stream is closed, or not
// at all (the host's rules for it are in platform/platform.h). No stream
// when `name` no longer leads to that file, or the file changed since it was
// opened.
TextStream* open_replacement_stream(TextStream* read_stream, const char* name);

// Delivers the next line, at most capacity - 1 bytes and a zero byte, into
// `line`; returns `line`, or nullptr when nothing was delivered. A write
// stream delivers nothing, and every later call on it fails.
char* read_line(TextStream* stream, char* line, std::int32_t capacity);

// Writes `text` up to its first zero byte and one LF; returns the count of
// bytes produced, or -1. A read stream takes nothing, and every later call on
// it fails.
std::int32_t write_line(TextStream* stream, const char* text);

bool flush_stream(TextStream* stream);

bool close_stream(TextStream* stream);

// End-of-run handling: closes every stream still open.
void close_all_streams();
