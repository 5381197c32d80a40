// What a dry run tells of a file it would rewrite: what the rewrite loses,
// and for --diff its old and new content as a unified diff, in the form
// `diff -u` and `git diff` give (a/ and b/ before the name, for `patch -p1`),
// exact to the byte so that `patch --binary` makes the file the rewrite
// would make. The old content is read as the file holds it, untranslated;
// the new one is the three new lines, each ended as the text stream ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rewrite/rewrite.h"
#include "text_streams/text_stream.h"

// Where the diff goes: the report's own output, in order with its lines.
class PreviewOutput {
public:
    virtual void put(const char* bytes, std::size_t size) = 0;

protected:
    ~PreviewOutput() = default;
};

// The pieces as read_accepted_lines left them.
struct ReadPieces {
    const FirstLine& first;
    const SecondLine& second;
    const ThirdLine& third;
};

// What rewriting the pieces loses (verdict.h's bits). Reads the file's first
// bytes untranslated: the stream reads no more lines after it.
std::uint8_t losses_of(TextStream* stream, const ReadPieces& pieces);

// Writes the diff of the file the stream reads against its rewrite, marked
// with its losses; false when the file could not be read to its end, and
// then nothing was written.
bool write_preview(TextStream* stream, const std::string& path, const ReadPieces& pieces,
                   std::uint8_t losses, PreviewOutput* out);
