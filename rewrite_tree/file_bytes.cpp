/*
 * Walks the stream's file in pieces of up to 4096 bytes and holds each byte against the expected
 * text at the same offset, giving up at the first difference or empty read.
 */
#include "rewrite_tree/file_bytes.h"

#include "text_streams/text_stream.h"

bool file_bytes_are(TextStream* stream, std::uint64_t size, std::string_view first,
                    std::string_view second, std::size_t cut) {
    char bytes[4096];
    std::uint64_t at = 0;
    while (at < size) {
        std::size_t got = 0;
        if (!read_stream_file_at(stream, at, bytes, sizeof bytes, &got) || got == 0) return false;
        for (std::size_t i = 0; i < got; ++i) {
            const std::uint64_t place = at + i;
            // Both texts are indexed from the file's start: with a cut of 5, byte 5 is second[5],
            // not second[0].
            const std::string_view& from = place < cut ? first : second;
            if (place >= from.size() || from[static_cast<std::size_t>(place)] != bytes[i]) return false;
        }
        at += got;
    }
    return at == size;
}

bool file_holds(TextStream* stream, std::string_view content) {
    if (!file_bytes_are(stream, content.size(), content, content, content.size())) return false;
    char more;
    std::size_t got = 0;
    // With a size of 0 or 4096, the comparison never looks past the content, so one more read must
    // find the end.
    return read_stream_file_at(stream, content.size(), &more, 1, &got) && got == 0;
}
