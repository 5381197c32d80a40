#include "rewrite_tree/tally.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

void Tally::count(Verdict verdict, const char* path, std::size_t length) {
    switch (verdict) {
        case Verdict::rewritten:
        case Verdict::would_rewrite: ++rewritten_; break;
        case Verdict::not_of_format: ++not_of_format_; break;
        case Verdict::failed: ++failed_; break;
        default: ++left_alone_; break;
    }
    if (!is_by_format(verdict)) status_one_ = true;
    if (!options_.verbose || options_.quiet || output_failed_) return;
    const VerdictWords words = words_of(verdict);
    put(words.outcome, std::strlen(words.outcome));
    put("\t", 1);
    put(words.reason, std::strlen(words.reason));
    put("\t", 1);
    put(path, length);
    put(options_.null_ends ? "\0" : "\n", 1);
}

namespace {

// The -v lines' buffer is the program's own, so writing the report obtains
// no memory while streams are open; one report per process.
char report_buffer[65536];
std::size_t report_used = 0;

}  // namespace

void Tally::put(const char* bytes, std::size_t length) {
    if (report_used + length > sizeof report_buffer) flush_report();
    if (output_failed_) return;
    if (length > sizeof report_buffer) {
        output_failed_ = platform::write_standard_output(bytes, length) != platform::Status::ok;
        return;
    }
    std::memcpy(report_buffer + report_used, bytes, length);
    report_used += length;
}

void Tally::flush_report() {
    if (report_used == 0 || output_failed_) return;
    output_failed_ = platform::write_standard_output(report_buffer, report_used) != platform::Status::ok;
    report_used = 0;
}

// On a terminal, for runs longer than a second: files done and found, and
// the rate, on one line that each update writes over.
void Tally::show_progress(std::uint64_t found, bool last) {
    if (options_.quiet || !platform::standard_error_is_terminal()) return;
    const auto now = std::chrono::steady_clock::now();
    if (last) {
        if (progress_width_ > 0) {
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width_), "");
        }
        return;
    }
    using std::chrono::milliseconds;
    if (now - started_ < milliseconds(1000) || now - last_progress_ < milliseconds(200)) return;
    last_progress_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    char line[160];
    const int length = std::snprintf(line, sizeof line, "\rrewrite-tree: %llu done, %llu found, %.0f files/s",
                                     static_cast<unsigned long long>(done()),
                                     static_cast<unsigned long long>(found),
                                     static_cast<double>(done()) / seconds);
    if (length <= 0) return;
    const std::size_t width = static_cast<std::size_t>(length) - 1;
    std::fprintf(stderr, "%s%*s", line,
                 width < progress_width_ ? static_cast<int>(progress_width_ - width) : 0, "");
    if (width > progress_width_) progress_width_ = width;
}

void Tally::summarise(bool interrupted) const {
    if (output_failed_) std::fputs("rewrite-tree: the -v lines could not all be written\n", stderr);
    if (options_.quiet) return;
    std::fprintf(stderr, "rewrite-tree: %s%llu %s, %llu not of the format, %llu left alone, %llu failed\n",
                 interrupted ? "interrupted: " : "", static_cast<unsigned long long>(rewritten_),
                 options_.dry_run ? "to rewrite" : "rewritten",
                 static_cast<unsigned long long>(not_of_format_),
                 static_cast<unsigned long long>(left_alone_),
                 static_cast<unsigned long long>(failed_));
}
