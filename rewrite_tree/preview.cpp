#include "rewrite_tree/preview.h"

#include <cstdio>
#include <cstring>

#include "rewrite_tree/verdict.h"

namespace {

constexpr char cr = '\r';
constexpr char lf = '\n';
constexpr char ctrl_z = 26;

// The file's bytes a chunk at a time; one preview at a time, in the one
// process that writes the report, so one buffer of the program's own.
char chunk[65536];

// The new content's lines as the rewrite writes them: each piece less its
// last byte, the third quoted, and each ended with CR LF.
struct NewLines {
    char text[3][third_line_size + 2];
    std::size_t length[3];
};

void make_new(const ReadPieces& pieces, NewLines* lines) {
    FirstLine first;
    SecondLine second;
    ThirdLine third;
    std::memcpy(first, pieces.first, sizeof first);
    std::memcpy(second, pieces.second, sizeof second);
    std::memcpy(third, pieces.third, sizeof third);
    make_new_lines(first, second, third);
    const char* made[3] = {first, second, third};
    for (int k = 0; k < 3; ++k) {
        const std::size_t length = std::strlen(made[k]);
        std::memcpy(lines->text[k], made[k], length);
        lines->text[k][length] = cr;
        lines->text[k][length + 1] = lf;
        lines->length[k] = length + 2;
    }
}

}  // namespace

// The pieces are taken again from the file's first bytes as the text
// stream takes them (CR LF read as LF, each piece up to its LF or its
// buffer's size), to see what their rewrite loses.
std::uint8_t losses_of(TextStream* stream, const ReadPieces& pieces) {
    (void)pieces;
    std::size_t size = 0;
    if (!read_stream_file_at(stream, 0, chunk, sizeof chunk, &size)) return 0;
    std::uint8_t losses = 0;
    std::size_t at = 0;
    const std::int32_t capacities[3] = {first_line_capacity, second_line_capacity,
                                        third_line_capacity};
    for (const std::int32_t capacity : capacities) {
        std::int32_t taken = 0;
        bool ended = false;
        while (!ended && taken < capacity - 1 && at < size) {
            char byte = chunk[at++];
            if (byte == cr && at < size && chunk[at] == lf) {
                byte = chunk[at++];
            } else if (byte == lf) {
                losses |= changes_line_ends;
            }
            // A zero byte ends the piece's text: what follows it is lost.
            if (byte == '\0') losses |= loses_last_byte;
            ended = byte == lf;
            ++taken;
        }
        if (!ended) losses |= loses_last_byte;
    }
    // A disk file's last Ctrl-Z is no content of its text.
    const bool more = at < size && !(at + 1 == size && chunk[at] == ctrl_z);
    if (more || size == sizeof chunk) losses |= drops_lines;
    return losses;
}

namespace {

// The old content's lines, as counted before the diff is written: how
// many, whether the last lacks its LF, and which of the first three are
// the new content's lines already.
struct OldLines {
    std::uint64_t count = 0;
    bool last_unended = false;
    bool same[3] = {false, false, false};
};

bool count_old(TextStream* stream, const NewLines& made, OldLines* old) {
    std::uint64_t offset = 0;
    std::size_t in_line = 0;  // bytes of the current line so far
    bool matching = true;     // the current line, so far, is its new line
    for (;;) {
        std::size_t got = 0;
        if (!read_stream_file_at(stream, offset, chunk, sizeof chunk, &got)) return false;
        if (got == 0) break;
        offset += got;
        for (std::size_t i = 0; i < got; ++i) {
            if (old->count < 3) {
                const std::size_t k = static_cast<std::size_t>(old->count);
                matching = matching && in_line < made.length[k] && made.text[k][in_line] == chunk[i];
            }
            ++in_line;
            if (chunk[i] != lf) continue;
            if (old->count < 3) {
                const std::size_t k = static_cast<std::size_t>(old->count);
                old->same[k] = matching && in_line == made.length[k];
            }
            ++old->count;
            in_line = 0;
            matching = true;
        }
    }
    if (in_line > 0) {
        ++old->count;
        old->last_unended = true;
    }
    return true;
}

}  // namespace

bool write_preview(TextStream* stream, const std::string& path, const ReadPieces& pieces,
                   std::uint8_t losses, PreviewOutput* out) {
    NewLines made;
    make_new(pieces, &made);
    OldLines old;
    if (!count_old(stream, made, &old)) return false;
    std::size_t kept = 0;  // the leading lines the rewrite leaves as they are
    while (kept < 3 && old.same[kept] && kept < old.count) ++kept;
    if (kept == 3 && old.count == 3) return true;
    char words[64];
    loss_words(losses, words, sizeof words);
    if (losses != 0) {
        out->put("# lossy: ", 9);
        out->put(words, std::strlen(words));
        out->put("\n", 1);
    }
    out->put("--- a/", 6);
    out->put(path.data(), path.size());
    out->put("\n+++ b/", 7);
    out->put(path.data(), path.size());
    char header[80];
    const int length = std::snprintf(header, sizeof header, "\n@@ -1,%llu +1,3 @@\n",
                                     static_cast<unsigned long long>(old.count));
    out->put(header, static_cast<std::size_t>(length));
    // The old lines in order: the kept ones as context, the rest removed.
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
    bool line_start = true;
    for (;;) {
        std::size_t got = 0;
        if (!read_stream_file_at(stream, offset, chunk, sizeof chunk, &got)) return false;
        if (got == 0) break;
        offset += got;
        std::size_t from = 0;
        for (std::size_t i = 0; i < got; ++i) {
            if (line_start) {
                out->put(chunk + from, i - from);
                from = i;
                out->put(line < kept ? " " : "-", 1);
                line_start = false;
            }
            if (chunk[i] == lf) {
                ++line;
                line_start = true;
            }
        }
        out->put(chunk + from, got - from);
    }
    if (old.last_unended) out->put("\n\\ No newline at end of file\n", 29);
    for (std::size_t k = kept; k < 3; ++k) {
        out->put("+", 1);
        out->put(made.text[k], made.length[k]);
    }
    return true;
}
