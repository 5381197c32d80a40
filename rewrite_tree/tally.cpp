#include "rewrite_tree/tally.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// The -v lines' buffer is the program's own, so writing the report obtains
// no memory while streams are open; one report per process.
char report_buffer[65536];
std::size_t report_used = 0;

// A cause kept for the summary while every one counted is the same.
void keep_cause(platform::ErrorNumber* kept, std::uint64_t counted, platform::ErrorNumber cause) {
    if (counted == 1) {
        *kept = cause;
    } else if (*kept != cause) {
        *kept = -1;
    }
}

}  // namespace

std::uint64_t Tally::done() const {
    std::uint64_t all = 0;
    for (const std::uint64_t count : counts_) all += count;
    return all;
}

void Tally::count(Verdict verdict, const char* path, std::size_t length, const FileNote& note) {
    const std::size_t slot = static_cast<std::size_t>(verdict);
    if (slot < verdicts) ++counts_[slot];
    if (verdict == Verdict::failed) keep_cause(&failed_cause_, of(verdict), note.error_number);
    if (verdict == Verdict::missing_right) keep_cause(&right_cause_, of(verdict), note.error_number);
    if (!is_by_format(verdict)) {
        status_one_ = true;
        if (!options_.quiet) name_problem(verdict, path, length, note);
    }
    if (!options_.verbose || options_.quiet || output_failed_) return;
    const VerdictWords words = words_of(verdict);
    put(words.outcome, std::strlen(words.outcome));
    put("\t", 1);
    if (verdict == Verdict::would_rewrite) {
        // A dry run says what the rewrite would lose.
        char losses[64];
        loss_words(note.losses, losses, sizeof losses);
        put(losses, std::strlen(losses));
    } else {
        put(words.reason, std::strlen(words.reason));
    }
    put("\t", 1);
    put(path, length);
    put(options_.null_ends ? "\0" : "\n", 1);
}

// One line on standard error: the reason, the host's words for its cause
// where there is one, and the name last, whatever bytes it holds.
void Tally::name_problem(Verdict verdict, const char* path, std::size_t length,
                         const FileNote& note) {
    clear_progress();
    char cause[256] = "";
    if (note.error_number != 0 && (verdict == Verdict::failed || verdict == Verdict::missing_right)) {
        char words[200];
        platform::describe_error(note.error_number, words, sizeof words);
        std::snprintf(cause, sizeof cause, " (%s)", words);
    }
    std::fprintf(stderr, "rewrite-tree: %s%s: ", problem_words(verdict), cause);
    std::fwrite(path, 1, length, stderr);
    std::fputc('\n', stderr);
}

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

namespace {

// A span of time as a person reads it: 7s, 1:05, 2:03:07.
void put_time(char* out, std::size_t size, double seconds) {
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    if (whole < 60) {
        std::snprintf(out, size, "%llus", whole);
    } else if (whole < 3600) {
        std::snprintf(out, size, "%llu:%02llu", whole / 60, whole % 60);
    } else {
        std::snprintf(out, size, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    }
}

// The progress line's forms, the fullest first; the first that fits the
// terminal is shown.
int progress_form(char* line, std::size_t size, int form, const char* elapsed,
                  unsigned long long done, unsigned long long found, bool finished,
                  unsigned percent, const char* left) {
    if (!finished) {
        switch (form) {
            case 0: return std::snprintf(line, size, "rewrite-tree: %s elapsed, %llu done, %llu found so far", elapsed, done, found);
            case 1: return std::snprintf(line, size, "rewrite-tree: %s, %llu done, %llu found", elapsed, done, found);
            case 2: return std::snprintf(line, size, "%s, %llu done, %llu found", elapsed, done, found);
            default: return std::snprintf(line, size, "%s %llu/%llu", elapsed, done, found);
        }
    }
    if (left[0] == '\0') {
        switch (form) {
            case 0: return std::snprintf(line, size, "rewrite-tree: %s elapsed, %llu of %llu done (%u%%)", elapsed, done, found, percent);
            case 1: return std::snprintf(line, size, "rewrite-tree: %s, %llu of %llu, %u%%", elapsed, done, found, percent);
            case 2: return std::snprintf(line, size, "%s, %llu of %llu, %u%%", elapsed, done, found, percent);
            default: return std::snprintf(line, size, "%s %u%%", elapsed, percent);
        }
    }
    switch (form) {
        case 0: return std::snprintf(line, size, "rewrite-tree: %s elapsed, %llu of %llu done (%u%%), %s left", elapsed, done, found, percent, left);
        case 1: return std::snprintf(line, size, "rewrite-tree: %s, %llu of %llu, %u%%, %s left", elapsed, done, found, percent, left);
        case 2: return std::snprintf(line, size, "%s, %u%%, %s left", elapsed, percent, left);
        default: return std::snprintf(line, size, "%u%% %s left", percent, left);
    }
}

constexpr int progress_forms = 4;
constexpr int columns_when_unknown = 80;

}  // namespace

void Tally::clear_progress() {
    if (progress_width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width_), "");
    progress_width_ = 0;
}

// On a terminal, for runs longer than a second: one line that each update
// writes over, never wider than the terminal, so that it cannot wrap. It
// waits for the first name found, so it never reads as a line of zeros.
void Tally::show_progress(std::uint64_t found, bool walk_finished, bool last) {
    if (options_.quiet || !platform::standard_error_is_terminal()) return;
    if (last) {
        clear_progress();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    if (now - started_ < milliseconds(1000) || now - last_progress_ < milliseconds(200)) return;
    if (found == 0) return;
    last_progress_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const std::uint64_t finished_files = done();
    // Two names of one file are one file done: the percentage stops at 100.
    const std::uint64_t done_files = finished_files < found ? finished_files : found;
    char elapsed[32];
    put_time(elapsed, sizeof elapsed, seconds);
    char left[32] = "";
    if (walk_finished && done_files > 0) {
        put_time(left, sizeof left,
                 seconds * static_cast<double>(found - done_files) / static_cast<double>(done_files));
    }
    const auto percent = static_cast<unsigned>(100 * done_files / found);
    int columns = platform::standard_error_columns();
    if (columns <= 1) columns = columns_when_unknown;
    // The last column is left free: a terminal that wraps there would move
    // the cursor to the next line.
    const std::size_t room = static_cast<std::size_t>(columns - 1);
    char line[200];
    std::size_t width = 0;
    for (int form = 0; form < progress_forms; ++form) {
        const int length = progress_form(line, sizeof line, form, elapsed, done_files, found,
                                         walk_finished, percent, left);
        if (length <= 0) return;
        width = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length)
                                                               : sizeof line - 1;
        if (width <= room) break;
    }
    if (width > room) width = room;
    line[width] = '\0';
    std::fprintf(stderr, "\r%s%*s", line,
                 width < progress_width_ ? static_cast<int>(progress_width_ - width) : 0, "");
    // Spaces written over a longer line before stay part of this one.
    if (width > progress_width_) progress_width_ = width;
}

void Tally::summarise(bool interrupted) const {
    if (output_failed_) std::fputs("rewrite-tree: the -v lines could not all be written\n", stderr);
    if (options_.quiet) return;
    char text[1024];
    std::size_t used = 0;
    const auto add = [&](const char* format, auto... values) {
        if (used >= sizeof text) return;
        const int length = std::snprintf(text + used, sizeof text - used, format, values...);
        if (length > 0) used += static_cast<std::size_t>(length);
        if (used >= sizeof text) used = sizeof text - 1;
    };
    const auto n = [this](Verdict verdict) { return static_cast<unsigned long long>(of(verdict)); };
    if (options_.undo != nullptr) {
        add("rewrite-tree: %s%llu %s", interrupted ? "interrupted: " : "",
            n(Verdict::restored) + n(Verdict::would_restore),
            options_.dry_run ? "to restore" : "restored");
    } else {
        add("rewrite-tree: %s%llu %s, %llu not of the format", interrupted ? "interrupted: " : "",
            n(Verdict::rewritten) + n(Verdict::would_rewrite),
            options_.dry_run ? "to rewrite" : "rewritten", n(Verdict::not_of_format));
    }
    // The harmless ones first: what the format and the options turned down.
    if (options_.skip_quoted || n(Verdict::quoted_already) > 0) {
        add(", %llu already quoted", n(Verdict::quoted_already));
    }
    if (options_.whole_only || n(Verdict::would_lose_bytes) > 0) {
        add(", %llu not whole", n(Verdict::would_lose_bytes));
    }
    // Then those that need a look, each reason with its count.
    unsigned long long look = 0;
    for (std::size_t slot = 0; slot < verdicts; ++slot) {
        if (!is_by_format(static_cast<Verdict>(slot))) look += counts_[slot];
    }
    if (look > 0) {
        add("; %llu need%s a look:", look, look == 1 ? "s" : "");
        const char* between = " ";
        const auto reason = [&](Verdict verdict, const char* words, platform::ErrorNumber cause) {
            if (n(verdict) == 0) return;
            add("%s%llu %s", between, n(verdict), words);
            if (cause > 0) {
                char host_words[200];
                platform::describe_error(cause, host_words, sizeof host_words);
                add(" (%s)", host_words);
            }
            between = ", ";
        };
        reason(Verdict::in_use, "in use", 0);
        reason(Verdict::changed, "changed", 0);
        reason(Verdict::missing_right, "without the right", right_cause_);
        reason(Verdict::not_regular_file, "not a regular file", 0);
        for (std::size_t slot = 0; slot < verdicts; ++slot) {
            const auto verdict = static_cast<Verdict>(slot);
            // A reason of the host's that the list above does not word.
            if (!is_by_format(verdict) && verdict != Verdict::in_use && verdict != Verdict::changed &&
                verdict != Verdict::missing_right && verdict != Verdict::not_regular_file &&
                verdict != Verdict::failed) {
                reason(verdict, words_of(verdict).reason, 0);
            }
        }
        reason(Verdict::failed, "failed", failed_cause_);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const unsigned long long all = done();
    add("; %.1f s, %.0f files/s\n", seconds, seconds > 0 ? static_cast<double>(all) / seconds : 0.0);
    std::fputs(text, stderr);
}
