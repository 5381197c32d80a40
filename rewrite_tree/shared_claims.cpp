/*
 * Mixes a file's volume and number into a nonzero key and probes for it from the place its low
 * bits give; until attach sets the table, every claim succeeds.
 */
#include "rewrite_tree/shared_claims.h"

#include <atomic>

namespace {

// Places looked at for one key before the table counts as crowded.
constexpr std::size_t probes_at_most = 64;

std::uint64_t key_of(std::uint64_t volume, std::uint64_t index) {
    // A 64-bit mix of both numbers; 0 marks an empty place.
    std::uint64_t key = index * 0x9E3779B97F4A7C15ULL ^ (volume + 0x632BE59BD9B4E019ULL);
    key ^= key >> 31;
    key *= 0xBF58476D1CE4E5B9ULL;
    key ^= key >> 29;
    return key == 0 ? 1 : key;
}

}  // namespace

void SharedClaims::attach(void* memory, std::size_t bytes) {
    // The largest power of two that fits, so the mask can wrap a probe: 100 bytes give 8 places
    // and mask 7.
    std::size_t places = 1;
    while (places * 2 * sizeof(std::uint64_t) <= bytes) places *= 2;
    slots_ = static_cast<std::uint64_t*>(memory);
    mask_ = places - 1;
}

bool SharedClaims::claim(std::uint64_t volume, std::uint64_t index) {
    if (slots_ == nullptr) return true;
    const std::uint64_t key = key_of(volume, index);
    for (std::size_t probe = 0; probe < probes_at_most; ++probe) {
        std::atomic_ref<std::uint64_t> place(slots_[(key + probe) & mask_]);
        std::uint64_t seen = place.load(std::memory_order_acquire);
        // A lost exchange puts the winner's key in `seen`, so the test below still catches a
        // worker claiming the same file at that moment.
        if (seen == 0 && place.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
            return true;
        }
        if (seen == key) return false;
    }
    return true;
}
