// The rewrite of an accepted file: each line loses its last byte (normally its
// LF), the third is quoted from its fourth byte on, and the three lines, each
// with a line end, become the file's whole content.

#include <cstring>

#include "rewrite/rewrite.h"
#include "text_streams/text_stream.h"

namespace {

// The steps of the rewrite, on a buffer's content (its bytes before the first
// zero byte).
void drop_last_byte(char* line) {
    const std::size_t length = std::strlen(line);
    // The byte goes whatever it is: a line cut at its buffer's size loses its
    // last letter, and is written back with a line end in its place.
    if (length > 0) line[length - 1] = '\0';
}

void quote_third_line(ThirdLine& third_line) {
    const std::size_t length = std::strlen(third_line);
    // An accepted third line has at least 7 bytes here; the guard keeps a
    // shorter one from being quoted past its end.
    if (length < bytes_before_quote) return;
    // From the back, so no byte is overwritten before it has been moved; the
    // last byte lands on the zero byte that ended the content.
    for (std::size_t i = length; i > bytes_before_quote; --i) third_line[i] = third_line[i - 1];
    third_line[bytes_before_quote] = quote;
    third_line[length + 1] = quote;
    third_line[length + 2] = '\0';
}

}  // namespace

bool quote_opens(const char* third_line) {
    return std::strlen(third_line) > bytes_before_quote && third_line[bytes_before_quote] == quote;
}

void make_new_lines(FirstLine& first_line, SecondLine& second_line, ThirdLine& third_line) {
    drop_last_byte(first_line);
    drop_last_byte(second_line);
    drop_last_byte(third_line);
    quote_third_line(third_line);
}

bool write_new_lines(TextStream* write_stream, const FirstLine& first_line,
                     const SecondLine& second_line, const ThirdLine& third_line) {
    // A failed write leaves the stream's error sticky, so the close gives the
    // replacement up whichever line failed; all three are tried regardless.
    const bool first = write_line(write_stream, first_line) >= 0;
    const bool second = write_line(write_stream, second_line) >= 0;
    const bool third = write_line(write_stream, third_line) >= 0;
    return first && second && third;
}

void rewrite_file(const char* file_name, TextStream* read_stream, FirstLine& first_line,
                  SecondLine& second_line, ThirdLine& third_line) {
    // Closes the read stream. The new content replaces the old as a whole at
    // the close, or not at all, and only in the file that was read, as it was
    // read: the file is never left empty or cut off, and a file that another
    // program put under the name, or changed since, is left alone.
    TextStream* write_stream = open_replacement_stream(read_stream, file_name);
    if (write_stream == nullptr) return;
    make_new_lines(first_line, second_line, third_line);
    write_new_lines(write_stream, first_line, second_line, third_line);
    close_stream(write_stream);
}
