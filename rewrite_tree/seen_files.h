// The files a run has met, so that each is rewritten at most once however
// many names lead to it. A file is its volume and its number there; a table
// of numbers with a small tag for the volume keeps it to about 16 bytes a
// file. The table grows only in make_room, which the run calls while no
// stream is open, so meeting a file never obtains memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SeenFiles {
public:
    // Makes room for `more` files beyond those met; false when no memory.
    bool make_room(std::size_t more);
    // Notes the file; false when it was met before (or there is no room).
    bool first_meeting(std::uint64_t volume, std::uint64_t index);
    // Whether the file was met, noting nothing.
    bool met(std::uint64_t volume, std::uint64_t index) const;

private:
    std::uint16_t volume_tag(std::uint64_t volume);
    std::uint16_t known_tag(std::uint64_t volume) const;
    void put(std::uint64_t index, std::uint16_t tag);

    std::vector<std::uint64_t> indexes_;
    std::vector<std::uint16_t> tags_;  // 0: an empty place
    std::vector<std::uint64_t> volumes_;  // tag - 1 is the place here
    std::size_t count_ = 0;
};
