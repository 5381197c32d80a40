// The files the workers of a run have claimed, in memory they all share. A
// worker's share of the files is fixed by where it meets them, but another
// program that renames a file while the run is under way can carry it, old
// or already rewritten, to a place that falls to another worker: the claim
// keeps that worker from rewriting it again. Each file is its volume and
// number mixed into one 64-bit key; claiming is one compare-and-swap in an
// open-addressed table, so no worker waits for another.
#pragma once

#include <cstddef>
#include <cstdint>

class SharedClaims {
public:
    // The table, in `bytes` of zeroed memory that every worker shares.
    void attach(void* memory, std::size_t bytes);
    bool attached() const { return slots_ != nullptr; }
    // Claims the file: false when a worker (this one or another) claimed it
    // before. A table too crowded for the key claims it: the share alone
    // then decides, as it does for files nobody renames.
    bool claim(std::uint64_t volume, std::uint64_t index);

private:
    std::uint64_t* slots_ = nullptr;
    std::size_t mask_ = 0;
};
