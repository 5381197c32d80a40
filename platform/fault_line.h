// The one line that reports a fault, put together without any library call
// so that a signal or exception handler can use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Enough for the longest line fault_line writes.
constexpr std::size_t fault_line_size = 96;

// Writes "rewrite: fault: <kind> 0x<code> at address 0x<address>" and the
// host's line end into `out`; returns its length.
std::size_t fault_line(char (&out)[fault_line_size], const char* kind, std::uint64_t code,
                       std::uintptr_t address, const char* line_end);

}  // namespace platform
