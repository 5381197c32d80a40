// What a run of rewrite-tree tells: the counts, a -v line for each file, the
// progress line on a terminal and the summary. One tally serves the run,
// whether its files are done in this process or in workers that report to
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "rewrite_tree/options.h"
#include "rewrite_tree/verdict.h"

class Tally {
public:
    explicit Tally(const TreeOptions& options)
        : options_(options), started_(std::chrono::steady_clock::now()) {}

    // Counts one file and writes its -v line, whole.
    void count(Verdict verdict, const char* path, std::size_t length);
    // The run is to end with status 1 whatever its files did.
    void fail_run() { status_one_ = true; }
    // Standard output failed: no more lines, and the run should stop.
    bool output_failed() const { return output_failed_; }
    // Writes out the lines still in the buffer.
    void flush_report();

    // Every 200 ms at most, once the run is a second old; `last` clears it.
    void show_progress(std::uint64_t found, bool last);
    void summarise(bool interrupted) const;
    // 1 also when the -v lines could not all be written.
    int status() const { return status_one_ || output_failed_ ? 1 : 0; }

private:
    void put(const char* bytes, std::size_t length);
    std::uint64_t done() const { return rewritten_ + not_of_format_ + left_alone_ + failed_; }

    const TreeOptions& options_;
    std::uint64_t rewritten_ = 0;
    std::uint64_t not_of_format_ = 0;
    std::uint64_t left_alone_ = 0;
    std::uint64_t failed_ = 0;
    bool status_one_ = false;
    bool output_failed_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_progress_ = {};
    std::size_t progress_width_ = 0;
};
