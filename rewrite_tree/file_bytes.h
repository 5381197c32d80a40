// Comparing the bytes of the file a read stream holds with bytes a journal
// keeps: whether a file is what a run made of it, or a write it left short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct TextStream;

// Whether the file's `size` bytes are `first` up to `cut`, then `second`
// from there on.
bool file_bytes_are(TextStream* stream, std::uint64_t size, std::string_view first,
                    std::string_view second, std::size_t cut);

// Whether the file holds exactly `content`, and nothing after it.
bool file_holds(TextStream* stream, std::string_view content);
