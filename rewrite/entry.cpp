// The run: one argument naming the file, its first three lines read into
// fixed buffers, and the third line's length deciding whether the file is
// rewritten. Nothing is ever shown; every path ends with status 0.

#include <cstring>

#include "rewrite/rewrite.h"
#include "text_streams/text_stream.h"

namespace {

// Shorter names are refused before anything is opened.
constexpr std::size_t shortest_file_name = 3;

// A third line as read of more than this many bytes, its LF counted, makes
// the file one to rewrite.
constexpr std::size_t longest_rejected_third_line = 7;

}  // namespace

int rewrite_entry(int argument_count, char** arguments) {
    // All three start zeroed, so a buffer whose read delivered nothing (a
    // device that ended and then spoke again) holds an empty line rather than
    // whatever was in memory.
    FirstLine first_line = {};
    SecondLine second_line = {};
    ThirdLine third_line = {};

    if (argument_count != 2) return 0;
    const char* file_name = arguments[1];
    if (std::strlen(file_name) < shortest_file_name) return 0;

    TextStream* read_stream = open_text_stream(file_name, "r");
    if (read_stream == nullptr) return 0;

    if (!read_accepted_lines(read_stream, first_line, second_line, third_line)) {
        close_stream(read_stream);
        return 0;
    }
    // Whatever became of the file, the status says nothing of it.
    rewrite_file(file_name, read_stream, first_line, second_line, third_line);
    return 0;
}

bool read_accepted_lines(TextStream* read_stream, FirstLine& first_line, SecondLine& second_line,
                         ThirdLine& third_line) {
    // Only the third read's result counts: on a disk file, once a read has
    // delivered nothing every later one delivers nothing too.
    read_line(read_stream, first_line, first_line_capacity);
    read_line(read_stream, second_line, second_line_capacity);
    const bool third_read = read_line(read_stream, third_line, third_line_capacity) != nullptr;
    return third_read && std::strlen(third_line) > longest_rejected_third_line;
}
