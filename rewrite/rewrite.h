// The rewrite tool: the entry that checks the argument and the file's first
// three lines, and the rewrite of a file that passed.
#pragma once

#include <cstdint>

#include "text_streams/text_stream.h"

// What each read may take into its line buffer, the zero byte included.
constexpr std::int32_t first_line_capacity = 12;
constexpr std::int32_t second_line_capacity = 4;
constexpr std::int32_t third_line_capacity = 268;

// The third line's buffer has one byte more than its read may fill: quoting
// adds two bytes, and a third line read to the full capacity still fits.
constexpr std::int32_t third_line_size = third_line_capacity + 1;

using FirstLine = char[first_line_capacity];
using SecondLine = char[second_line_capacity];
using ThirdLine = char[third_line_size];

// The program's entry: returns the exit status, 0 on every path.
int rewrite_entry(int argument_count, char** arguments);

// Rewrites an accepted file as its three lines, the third quoted from its
// fourth byte on. Closes `read_stream`; changes the buffers in place.
void rewrite_file(const char* file_name, TextStream* read_stream, FirstLine& first_line,
                  SecondLine& second_line, ThirdLine& third_line);
