// The rewrite tool: the entry that checks the argument and the file's first
// three lines, and the rewrite of a file that passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_streams/text_stream.h"

// What each read may take into its line buffer, the zero byte included.
constexpr std::int32_t first_line_capacity = 12;
constexpr std::int32_t second_line_capacity = 4;
constexpr std::int32_t third_line_capacity = 268;

// The third line's buffer has one byte more than its read may fill: quoting
// adds two bytes, and a third line read to the full capacity still fits.
constexpr std::int32_t third_line_size = third_line_capacity + 1;

// The quote the rewrite puts around the third line's rest, and how many of
// the line's bytes stand before the one that opens.
constexpr char quote = '"';
constexpr std::size_t bytes_before_quote = 3;

// The shortest third line, its line end not counted, that a rewrite leaves:
// its first bytes and the two quotes.
constexpr std::size_t shortest_quoted_line = bytes_before_quote + 2;

// Whether a third line (its bytes before the zero byte) opens as a rewrite
// leaves one: with the quote after its first bytes.
bool quote_opens(const char* third_line);

using FirstLine = char[first_line_capacity];
using SecondLine = char[second_line_capacity];
using ThirdLine = char[third_line_size];

// The program's entry: returns the exit status, 0 on every path.
int rewrite_entry(int argument_count, char** arguments);

// Reads the three pieces from `read_stream` into the buffers, which start
// zeroed; true when the file is one to rewrite (the acceptance test).
bool read_accepted_lines(TextStream* read_stream, FirstLine& first_line, SecondLine& second_line,
                         ThirdLine& third_line);

// Makes the accepted pieces the new content's lines: each loses its last
// byte, the third is quoted from its fourth byte on.
void make_new_lines(FirstLine& first_line, SecondLine& second_line, ThirdLine& third_line);

// Writes the new lines to the replacement stream; false when a write failed.
bool write_new_lines(TextStream* write_stream, const FirstLine& first_line,
                     const SecondLine& second_line, const ThirdLine& third_line);

// Rewrites an accepted file as its three lines, the third quoted from its
// fourth byte on. Closes `read_stream`; changes the buffers in place. What
// became of the file is not told: the program says nothing of it.
void rewrite_file(const char* file_name, TextStream* read_stream, FirstLine& first_line,
                  SecondLine& second_line, ThirdLine& third_line);
