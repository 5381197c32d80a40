// What a run of rewrite-tree tells: the counts, a -v line for each file, a
// line on standard error for each file that needs a look, the progress line
// on a terminal and the summary. One tally serves the run, whether its files
// are done in this process or in workers that report to it.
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

    // Counts one file, writes its -v line, whole, and names it on standard
    // error when it needs a look.
    void count(Verdict verdict, const char* path, std::size_t length, const FileNote& note);
    // Bytes of the report's own output, in order with the -v lines: the
    // --diff preview.
    void put_output(const char* bytes, std::size_t length) { put(bytes, length); }
    // The run is to end with status 1 whatever its files did.
    void fail_run() { status_one_ = true; }
    // Standard output failed: no more lines, and the run should stop.
    bool output_failed() const { return output_failed_; }
    // Writes out the lines still in the buffer.
    void flush_report();

    // Every 200 ms at most, once the run is a second old, with the names
    // found so far and whether the walk has found them all; `last` clears it.
    void show_progress(std::uint64_t found, bool walk_finished, bool last);
    void summarise(bool interrupted) const;
    // 1 also when the -v lines could not all be written.
    int status() const { return status_one_ || output_failed_ ? 1 : 0; }

private:
    // The counts, one for each verdict, in the order of the enum; room for
    // verdicts yet to come.
    static constexpr std::size_t verdicts = 32;
    static_assert(static_cast<std::size_t>(Verdict::failed) < verdicts);

    void put(const char* bytes, std::size_t length);
    void name_problem(Verdict verdict, const char* path, std::size_t length,
                      const FileNote& note);
    void clear_progress();
    std::uint64_t done() const;
    std::uint64_t of(Verdict verdict) const { return counts_[static_cast<std::size_t>(verdict)]; }

    const TreeOptions& options_;
    std::uint64_t counts_[verdicts] = {};
    // The cause shared by every failure, and by every want of a right, for
    // the summary; -1 once two differ.
    platform::ErrorNumber failed_cause_ = 0;
    platform::ErrorNumber right_cause_ = 0;
    bool status_one_ = false;
    bool output_failed_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_progress_ = {};
    std::size_t progress_width_ = 0;  // of the progress line on the terminal, 0 when none is
};
