#include "rewrite_tree/tree_run.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "rewrite/rewrite.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/seen_files.h"
#include "rewrite_tree/tree_walk.h"
#include "rewrite_tree/verdict.h"
#include "text_streams/text_stream.h"

namespace {

// Room for the most files in flight that the stream records allow: each
// file holds one stream at a time, and one record stays free.
constexpr int most_in_flight = 256;

#ifdef _WIN32
// The Windows host holds one pending replacement at a time.
constexpr int host_pending_replacements = 1;
#else
constexpr int host_pending_replacements = platform::max_pending_replacements;
#endif

int files_in_flight(const TreeOptions& options) {
    int wanted = options.jobs > 0 ? options.jobs : 2 * platform::processor_count();
    if (wanted > host_pending_replacements) wanted = host_pending_replacements;
    if (wanted > most_in_flight) wanted = most_in_flight;
    return wanted < 1 ? 1 : wanted;
}

// A file in flight: what the walk found, its lines, its stream.
struct InFlight {
    FoundFile found;
    FirstLine first_line;
    SecondLine second_line;
    ThirdLine third_line;
    TextStream* stream = nullptr;
    bool again = false;  // met before under another name: not reported
};

struct Counts {
    std::uint64_t rewritten = 0;
    std::uint64_t not_of_format = 0;
    std::uint64_t left_alone = 0;
    std::uint64_t failed = 0;
    bool status_one = false;
    std::uint64_t done() const { return rewritten + not_of_format + left_alone + failed; }
};

// Fills the buffers before a read: zeroed as the one-file program has them,
// or, for --whole-only, with a byte that lets a zero byte inside a piece be
// told from the one that ends it.
constexpr char whole_only_fill = 1;

// The bytes a piece delivered, its ending zero byte not counted: the last
// zero byte of the buffer, since none of the fill is zero.
std::size_t delivered(const char* line, std::size_t size) {
    for (std::size_t at = size; at > 0; --at) {
        if (line[at - 1] == '\0') return at - 1;
    }
    return size;
}

bool piece_is_whole_line(const char* line, std::size_t size) {
    const std::size_t length = delivered(line, size);
    return length > 0 && std::strlen(line) == length && line[length - 1] == '\n';
}

// Nothing of the file would be lost: each piece a whole line without a zero
// byte, and nothing after the third.
bool rewrite_keeps_every_byte(InFlight& file) {
    if (!piece_is_whole_line(file.first_line, sizeof file.first_line) ||
        !piece_is_whole_line(file.second_line, sizeof file.second_line) ||
        !piece_is_whole_line(file.third_line, sizeof file.third_line)) {
        return false;
    }
    char more[2];
    return read_line(file.stream, more, sizeof more) == nullptr;
}

// The third line as a rewrite leaves it: a quote after its third byte and
// one as its last byte before the line end.
bool third_line_quoted(const ThirdLine& third_line) {
    std::size_t length = std::strlen(third_line);
    if (length > 0) --length;  // the byte the rewrite drops, normally the line end
    return length >= 5 && third_line[3] == '"' && third_line[length - 1] == '"';
}

class TreeRun {
public:
    explicit TreeRun(const TreeOptions& options)
        : options_(options), walk_(options), in_flight_(files_in_flight(options)),
          started_(std::chrono::steady_clock::now()) {}

    void run();
    void summarise() const;
    int status() const { return counts_.status_one ? 1 : 0; }

private:
    bool fill_batch(int* count);
    void read_and_decide(InFlight& file);
    void commit_batch(int count);
    void report(const InFlight& file);
    void show_progress(bool last);

    const TreeOptions& options_;
    TreeWalk walk_;
    SeenFiles seen_;
    const int in_flight_;
    InFlight files_[most_in_flight];
    Counts counts_;
    bool interrupted_ = false;
    bool output_failed_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_progress_ = {};
    std::size_t progress_width_ = 0;
};

bool TreeRun::fill_batch(int* count) {
    *count = 0;
    while (*count < in_flight_ && walk_.next(&files_[*count].found)) ++*count;
    return *count > 0;
}

void TreeRun::read_and_decide(InFlight& file) {
    file.again = false;
    file.stream = nullptr;
    if (file.found.decided) return;
    FoundFile& found = file.found;
    const FileInDirectory place = {found.directory, found.name};
    // Met before under another name, whose rewrite may be under way in this
    // very batch: it is not opened again. A file the host cannot tell apart
    // from others is not risked twice.
    platform::FileIdentity looked;
    if (platform::identify_entry(found.directory, found.name, &looked) != platform::Status::ok) {
        found.verdict = Verdict::failed;
        return;
    }
    if (!seen_.first_meeting(looked.volume, looked.index)) {
        file.again = true;
        return;
    }
    StreamFailure why = StreamFailure::none;
    TextStream* read_stream = open_text_stream_in(place, &why);
    if (read_stream == nullptr) {
        found.verdict = verdict_of(outcome_of(why));
        return;
    }
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // The file opened must be the one looked at.
    if (!stream_file_number(read_stream, &volume, &index) || volume != looked.volume ||
        index != looked.index) {
        close_stream(read_stream);
        found.verdict = verdict_of(RewriteOutcome::changed);
        return;
    }
    const char fill = options_.whole_only ? whole_only_fill : '\0';
    std::memset(file.first_line, fill, sizeof file.first_line);
    std::memset(file.second_line, fill, sizeof file.second_line);
    std::memset(file.third_line, fill, sizeof file.third_line);
    file.stream = read_stream;
    Verdict verdict = Verdict::rewritten;
    if (!read_accepted_lines(read_stream, file.first_line, file.second_line, file.third_line)) {
        verdict = Verdict::not_of_format;
    } else if (options_.whole_only && !rewrite_keeps_every_byte(file)) {
        verdict = Verdict::would_lose_bytes;
    } else if (options_.skip_quoted && third_line_quoted(file.third_line)) {
        verdict = Verdict::quoted_already;
    } else if (options_.dry_run) {
        verdict = Verdict::would_rewrite;
    }
    found.verdict = verdict;
    if (verdict != Verdict::rewritten) {
        close_stream(read_stream);
        file.stream = nullptr;
        return;
    }
    TextStream* write_stream = open_replacement_stream_in(read_stream, place, &why);
    file.stream = write_stream;
    if (write_stream == nullptr) {
        found.verdict = verdict_of(outcome_of(why));
        return;
    }
    make_new_lines(file.first_line, file.second_line, file.third_line);
    write_new_lines(write_stream, file.first_line, file.second_line, file.third_line);
}

void TreeRun::commit_batch(int count) {
    TextStream* streams[most_in_flight];
    StreamFailure results[most_in_flight];
    int slots[most_in_flight];
    std::size_t pending = 0;
    for (int i = 0; i < count; ++i) {
        if (files_[i].stream == nullptr) continue;
        streams[pending] = files_[i].stream;
        slots[pending] = i;
        ++pending;
    }
    close_replacement_streams(streams, results, pending);
    for (std::size_t k = 0; k < pending; ++k) {
        InFlight& file = files_[slots[k]];
        file.stream = nullptr;
        file.found.verdict = verdict_of(outcome_of(results[k]));
    }
}

void TreeRun::report(const InFlight& file) {
    const Verdict verdict = file.found.verdict;
    switch (verdict) {
        case Verdict::rewritten:
        case Verdict::would_rewrite: ++counts_.rewritten; break;
        case Verdict::not_of_format: ++counts_.not_of_format; break;
        case Verdict::failed: ++counts_.failed; break;
        default: ++counts_.left_alone; break;
    }
    if (!is_by_format(verdict)) counts_.status_one = true;
    if (!options_.verbose || options_.quiet || output_failed_) return;
    const VerdictWords words = words_of(verdict);
    std::fputs(words.outcome, stdout);
    std::fputc('\t', stdout);
    std::fputs(words.reason, stdout);
    std::fputc('\t', stdout);
    std::fwrite(file.found.path.data(), 1, file.found.path.size(), stdout);
    std::fputc(options_.null_ends ? '\0' : '\n', stdout);
}

// On a terminal, for runs longer than a second: files done and found, and
// the rate, on one line that each update writes over.
void TreeRun::show_progress(bool last) {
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
                                     static_cast<unsigned long long>(counts_.done()),
                                     static_cast<unsigned long long>(walk_.found()),
                                     static_cast<double>(counts_.done()) / seconds);
    if (length <= 0) return;
    const std::size_t width = static_cast<std::size_t>(length) - 1;
    std::fprintf(stderr, "%s%*s", line,
                 width < progress_width_ ? static_cast<int>(progress_width_ - width) : 0, "");
    if (width > progress_width_) progress_width_ = width;
}

void TreeRun::run() {
    int count = 0;
    // Memory is obtained only here, between batches, while no stream is open.
    while (seen_.make_room(static_cast<std::size_t>(in_flight_)) && fill_batch(&count)) {
        for (int i = 0; i < count; ++i) read_and_decide(files_[i]);
        commit_batch(count);
        for (int i = 0; i < count; ++i) {
            if (!files_[i].again) report(files_[i]);
        }
        walk_.let_finished_directories_go();
        if (std::ferror(stdout) != 0) output_failed_ = true;
        // An interrupt ends the walk once the files in flight are done.
        if (platform::interrupt_held() || output_failed_) {
            interrupted_ = true;
            break;
        }
        show_progress(false);
    }
    show_progress(true);
}

void TreeRun::summarise() const {
    if (options_.quiet) return;
    std::fprintf(stderr, "rewrite-tree: %s%llu %s, %llu not of the format, %llu left alone, %llu failed\n",
                 interrupted_ ? "interrupted: " : "",
                 static_cast<unsigned long long>(counts_.rewritten),
                 options_.dry_run ? "to rewrite" : "rewritten",
                 static_cast<unsigned long long>(counts_.not_of_format),
                 static_cast<unsigned long long>(counts_.left_alone),
                 static_cast<unsigned long long>(counts_.failed));
}

// Standard output's buffer is the program's own, so writing the report
// obtains no memory while a stream is open.
char output_buffer[65536];

constexpr int usage_status = 2;

}  // namespace

int tree_entry(int argument_count, char** arguments) {
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    TreeOptions options;
    if (!parse_options(argument_count, arguments, &options)) return usage_status;
    if (options.help) {
        print_usage();
        return 0;
    }
    if (options.version) {
        std::fputs("rewrite-tree " REWRITE_VERSION "\n", stdout);
        return 0;
    }
    // Held for the whole run: an interrupt that arrives is held like any
    // other, and the run asks for it between batches.
    platform::hold_interrupts();
    int status = 0;
    {
        TreeRun run(options);
        run.run();
        std::fflush(stdout);
        run.summarise();
        status = run.status();
    }
    // A held interrupt takes effect here, by its own signal, once the files
    // in flight are done and the summary is out.
    platform::release_interrupts();
    return status;
}
