// The files a run has met, so that each is rewritten at most once however
// many names lead to it. A file is its volume and its number there, all 128
// bits of it where the host numbers files so (ReFS numbers two files alike
// in their lower 64 bits). A table of numbers with a small tag for the
// volume keeps it to about 30 bytes a file. The table grows only in
// make_room, which the run calls while no stream is open, so meeting a file
// never obtains memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SeenFiles {
public:
    // Makes room for `more` files beyond those met; false when no memory.
    bool make_room(std::size_t more);
    // Notes the file; false when it was met before (or there is no room).
    // `index_high` is the upper half of a 128-bit number, else 0.
    bool first_meeting(std::uint64_t volume, std::uint64_t index, std::uint64_t index_high);
    // Whether the file was met, noting nothing.
    bool met(std::uint64_t volume, std::uint64_t index, std::uint64_t index_high) const;

private:
    struct Number {
        std::uint64_t index;
        std::uint64_t index_high;
    };
    std::uint16_t volume_tag(std::uint64_t volume);
    std::uint16_t known_tag(std::uint64_t volume) const;
    void put(Number number, std::uint16_t tag);
    // The place of `number` on the volume tagged `tag`, or the empty place
    // where it would go.
    std::size_t find(Number number, std::uint16_t tag) const;

    std::vector<Number> numbers_;
    std::vector<std::uint16_t> tags_;  // 0: an empty place
    std::vector<std::uint64_t> volumes_;  // tag - 1 is the place here
    std::size_t count_ = 0;
};
