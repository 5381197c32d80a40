#include "rewrite_tree/seen_files.h"

#include <limits>

namespace {

// Numbers of one directory run in sequence; the mix spreads them. The
// upper half takes part, so files numbered alike in 64 bits spread too.
std::size_t place_of(std::uint64_t index, std::uint64_t index_high, std::uint16_t tag, std::size_t size) {
    std::uint64_t mixed = (index ^ (static_cast<std::uint64_t>(tag) << 48)) * 0x9E3779B97F4A7C15ULL;
    mixed ^= mixed >> 29;
    mixed ^= index_high * 0xC2B2AE3D27D4EB4FULL;
    mixed ^= mixed >> 32;
    return static_cast<std::size_t>(mixed) & (size - 1);
}

constexpr std::size_t smallest_table = 1024;

// At most this many volumes, the tags' range.
constexpr std::size_t most_volumes = std::numeric_limits<std::uint16_t>::max();

}  // namespace

bool SeenFiles::make_room(std::size_t more) {
    // Every meeting may bring a new volume.
    if (volumes_.capacity() < volumes_.size() + more) volumes_.reserve(volumes_.size() + more);
    std::size_t size = numbers_.empty() ? smallest_table : numbers_.size();
    // Kept at most three quarters full.
    while ((count_ + more) * 4 > size * 3) size *= 2;
    if (size == numbers_.size()) return true;
    std::vector<Number> old_numbers(size);
    std::vector<std::uint16_t> old_tags(size, 0);
    old_numbers.swap(numbers_);
    old_tags.swap(tags_);
    for (std::size_t place = 0; place < old_tags.size(); ++place) {
        if (old_tags[place] != 0) put(old_numbers[place], old_tags[place]);
    }
    return true;
}

std::uint16_t SeenFiles::known_tag(std::uint64_t volume) const {
    for (std::size_t i = 0; i < volumes_.size(); ++i) {
        if (volumes_[i] == volume) return static_cast<std::uint16_t>(i + 1);
    }
    return 0;
}

std::uint16_t SeenFiles::volume_tag(std::uint64_t volume) {
    const std::uint16_t known = known_tag(volume);
    if (known != 0) return known;
    if (volumes_.size() >= most_volumes || volumes_.size() == volumes_.capacity()) return 0;
    volumes_.push_back(volume);
    return static_cast<std::uint16_t>(volumes_.size());
}

std::size_t SeenFiles::find(Number number, std::uint16_t tag) const {
    std::size_t place = place_of(number.index, number.index_high, tag, numbers_.size());
    while (tags_[place] != 0) {
        const Number& there = numbers_[place];
        if (tags_[place] == tag && there.index == number.index && there.index_high == number.index_high) break;
        place = (place + 1) & (numbers_.size() - 1);
    }
    return place;
}

void SeenFiles::put(Number number, std::uint16_t tag) {
    const std::size_t place = find(number, tag);
    numbers_[place] = number;
    tags_[place] = tag;
}

bool SeenFiles::first_meeting(std::uint64_t volume, std::uint64_t index, std::uint64_t index_high) {
    const std::uint16_t tag = volume_tag(volume);
    // No room was made for it: it is taken as met, so it is left alone
    // rather than risk a second rewrite.
    if (tag == 0 || numbers_.empty() || (count_ + 1) * 4 > numbers_.size() * 3) return false;
    const std::size_t place = find({index, index_high}, tag);
    if (tags_[place] != 0) return false;
    numbers_[place] = {index, index_high};
    tags_[place] = tag;
    ++count_;
    return true;
}

bool SeenFiles::met(std::uint64_t volume, std::uint64_t index, std::uint64_t index_high) const {
    const std::uint16_t tag = known_tag(volume);
    if (tag == 0 || numbers_.empty()) return false;
    return tags_[find({index, index_high}, tag)] != 0;
}
