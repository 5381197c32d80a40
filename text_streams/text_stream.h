// Text streams: the program's only way to a file. Inside the program a line
// ends with LF; on disk CR LF reads as LF and every LF is written as CR LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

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

// --- For callers that tell the outcomes apart -------------------------------
// The operations above answer only whether they succeeded; these say why a
// file could not be taken, as the platform's Status (platform.h), and open
// what a walk of a directory found.

// A file as a directory holds it: the directory's handle from the platform's
// walk, and the name exactly as found there. No name rules apply, and a link
// under the name is not followed.
struct FileInDirectory {
    std::intptr_t directory;
    const char* name;
};

// Opens the file for reading. No stream on failure, and `*why` says why:
// sharing_conflict (another program holds the file), changed (not the file
// that was read, or written meanwhile), missing_right, kernel_file, or
// failed (an I/O error, no room, no handle left, anything else);
// `*error`, when given, the host's number for the cause (platform.h's
// ErrorNumber, 0 when it named none).
TextStream* open_text_stream_in(const FileInDirectory& file, platform::Status* why,
                                int* error = nullptr);

// open_replacement_stream for a file opened by open_text_stream_in.
TextStream* open_replacement_stream_in(TextStream* read_stream, const FileInDirectory& file,
                                       platform::Status* why, int* error = nullptr);

// The file a stream reads, or for a replacement stream the file that takes
// the new content, as its volume and its number there, which no other file
// shares: `index` and, where the host numbers files in 128 bits (ReFS), its
// upper half `index_high` (else 0); false when the host could not tell.
bool stream_file_number(const TextStream* stream, std::uint64_t* volume, std::uint64_t* index,
                        std::uint64_t* index_high);

// Closes `count` replacement streams together, as close_stream would close
// each, sharing the host's syncs among them: every one whose result is ok is
// in place and durable on return; every other one (changed or failed) kept
// its old content.
void close_replacement_streams(TextStream* const* streams, platform::Status* results,
                               std::size_t count);

// --- For a run that records what it changes ---------------------------------
// A record of a run keeps each file's old bytes exactly as they were and can
// put them back; these reach the bytes under the text.

// The file a stream reads or writes, as it was when the stream was opened
// (for a replacement, the file that takes the new content); false when the
// host could not tell.
bool stream_file_identity(const TextStream* stream, platform::FileIdentity* identity);

// Reads the file a read stream holds, from `offset` on, untranslated, up to
// `size` bytes; `*got` is 0 at its end. The stream's own reading is over
// after this: it may only be handed to open_replacement_stream_in or closed.
bool read_stream_file_at(TextStream* stream, std::uint64_t offset, void* into, std::size_t size,
                         std::size_t* got);

// Sets a read stream of a disk file back to the file's start, as it was
// opened, after read_stream_file_at; false when it cannot be.
bool restart_read_stream(TextStream* stream);

// Writes the bytes to a write stream as they are, no LF made CR LF; false
// when a write failed, after which the stream takes nothing more.
bool write_bytes(TextStream* stream, const void* bytes, std::size_t size);

// Gives a replacement stream up: the file keeps its old content, nothing is
// left behind, and the stream is closed.
void abandon_replacement_stream(TextStream* stream);
