#include "rewrite_tree/tree_run.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "rewrite/rewrite.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/preview.h"
#include "rewrite_tree/seen_files.h"
#include "rewrite_tree/tree_walk.h"
#include "rewrite_tree/verdict.h"
#include "text_streams/text_stream.h"

namespace {

// A file in flight: what the walk found, its lines, its stream.
struct InFlight {
    FoundFile found;
    FirstLine first_line;
    SecondLine second_line;
    ThirdLine third_line;
    TextStream* stream = nullptr;
    platform::FileIdentity looked;  // the file the name led to, before it was opened
    bool shared = false;  // a verdict every worker meets alike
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
// one as its last byte, before the line end if it has one.
bool third_line_quoted(const ThirdLine& third_line) {
    std::size_t length = std::strlen(third_line);
    if (length > 0 && third_line[length - 1] == '\n') --length;
    return length >= 5 && third_line[3] == '"' && third_line[length - 1] == '"';
}

// Which worker does a file: for a file of one name, the place that holds
// that name, which stays when its replacement puts a new file there; for a
// file of several names, the file itself, which is written in place and so
// keeps its number. However many names lead to a file, and whenever a
// worker's walk meets them, they lead to the same worker.
int owner_of(const FoundFile& found, const platform::FileIdentity& looked, std::uint64_t links,
             int workers) {
    std::uint64_t key = 0xCBF29CE484222325ULL;
    const auto mix = [&key](std::uint64_t value) {
        key = (key ^ value) * 0x100000001B3ULL;
        key ^= key >> 32;
    };
    if (links == 1) {
        mix(found.directory_identity.volume);
        mix(found.directory_identity.index);
        for (const char* at = found.name; *at != '\0'; ++at) mix(static_cast<unsigned char>(*at));
    } else {
        mix(looked.volume);
        mix(looked.index);
    }
    return static_cast<int>(key % static_cast<std::uint64_t>(workers));
}

class TreeRun {
public:
    TreeRun(const TreeOptions& options, Share share, int in_flight, VerdictSink* sink)
        : options_(options), share_(share), walk_(options), in_flight_(in_flight), sink_(sink) {}

    // True when an interrupt or a failed output stopped it early.
    bool run();

private:
    bool fill_batch(int* count);
    bool take(InFlight& file);
    platform::Status look_at(const FoundFile& found, platform::FileIdentity* looked,
                             std::uint64_t* links, platform::ErrorNumber* error) const;
    bool is_temporary(const char* name) const;
    void read_and_decide(InFlight& file);
    void commit_batch(int count);
    void note_replacements(int count);

    const TreeOptions& options_;
    const Share share_;
    TreeWalk walk_;
    SeenFiles seen_;
    const int in_flight_;
    InFlight files_[most_in_flight];
    VerdictSink* sink_;
};

bool TreeRun::fill_batch(int* count) {
    *count = 0;
    while (*count < in_flight_ && walk_.next(&files_[*count].found)) {
        if (take(files_[*count])) ++*count;
    }
    return *count > 0;
}

platform::Status TreeRun::look_at(const FoundFile& found, platform::FileIdentity* looked,
                                  std::uint64_t* links, platform::ErrorNumber* error) const {
    *links = 1;
    if constexpr (platform::has_worker_processes) {
        if (share_.of > 1) {
            return platform::identify_entry_with_links(found.directory, found.name, looked, links,
                                                       error);
        }
    }
    return platform::identify_entry(found.directory, found.name, looked, error);
}

// With several workers, a name of a replacement's new file may be another
// worker's file on its way in, which is passed over.
bool TreeRun::is_temporary(const char* name) const {
    if constexpr (platform::has_worker_processes) {
        if (share_.of > 1) return platform::is_temporary_name(name);
    }
    (void)name;
    return false;
}

// Whether this run does the file the walk found: its own share of the
// files, each met for the first time. A file met before under another name,
// whose rewrite may be under way in this very batch, is not opened again. A
// file the host cannot tell apart from others is not risked twice.
bool TreeRun::take(InFlight& file) {
    FoundFile& found = file.found;
    file.stream = nullptr;
    file.shared = found.decided;
    if (found.decided) return true;
    if (is_temporary(found.name)) return false;
    std::uint64_t links = 1;
    if (look_at(found, &file.looked, &links, &found.note.error_number) != platform::Status::ok) {
        found.decided = true;
        found.verdict = Verdict::failed;
        file.shared = true;
        return true;
    }
    if (share_.of > 1) {
        // Without its directory's identity, a file of one name has no owner
        // that every name leading to it would agree on.
        if (links == 1 && !found.directory_known) {
            found.decided = true;
            found.verdict = Verdict::failed;
            file.shared = true;
            return true;
        }
        if (owner_of(found, file.looked, links, share_.of) != share_.number) return false;
    }
    if (!seen_.first_meeting(file.looked.volume, file.looked.index)) return false;
    return share_.claims == nullptr || share_.claims->claim(file.looked.volume, file.looked.index);
}

void TreeRun::read_and_decide(InFlight& file) {
    if (file.found.decided) return;
    FoundFile& found = file.found;
    const FileInDirectory place = {found.directory, found.name};
    const platform::FileIdentity& looked = file.looked;
    StreamFailure why = StreamFailure::none;
    TextStream* read_stream = open_text_stream_in(place, &why, &found.note.error_number);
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
    // A dry run tells what the rewrite would lose, and --diff shows it.
    if (verdict == Verdict::would_rewrite) {
        const ReadPieces pieces = {file.first_line, file.second_line, file.third_line};
        found.note.losses = losses_of(read_stream, pieces);
        if (options_.diff && !write_preview(read_stream, found.path, pieces, found.note.losses, sink_)) {
            found.verdict = Verdict::failed;
        }
    }
    if (verdict != Verdict::rewritten) {
        close_stream(read_stream);
        file.stream = nullptr;
        return;
    }
    TextStream* write_stream =
        open_replacement_stream_in(read_stream, place, &why, &found.note.error_number);
    file.stream = write_stream;
    if (write_stream == nullptr) {
        found.verdict = verdict_of(outcome_of(why));
        return;
    }
    // The new file is claimed before it has a name, so that no worker that
    // meets it later, under whatever name, rewrites it again.
    if (share_.claims != nullptr && stream_file_number(write_stream, &volume, &index)) {
        share_.claims->claim(volume, index);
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

// A replacement puts a new file under the name: should the walk meet that
// name again (a directory named twice, or inside another named one), the
// new file is one this run has met, not one to rewrite again.
void TreeRun::note_replacements(int count) {
    for (int i = 0; i < count; ++i) {
        const FoundFile& found = files_[i].found;
        if (found.decided || found.verdict != Verdict::rewritten) continue;
        platform::FileIdentity now;
        if (platform::identify_entry(found.directory, found.name, &now) == platform::Status::ok) {
            seen_.first_meeting(now.volume, now.index);
        }
    }
}

bool TreeRun::run() {
    int count = 0;
    bool stopped = false;
    // Memory is obtained only here, between batches, while no stream is
    // open: room for the files of a batch and for the new files their
    // replacements make.
    while (seen_.make_room(2 * static_cast<std::size_t>(in_flight_)) && fill_batch(&count)) {
        for (int i = 0; i < count; ++i) read_and_decide(files_[i]);
        commit_batch(count);
        note_replacements(count);
        for (int i = 0; i < count; ++i) {
            sink_->file(files_[i].found.verdict, files_[i].shared, files_[i].found.path,
                        files_[i].found.note);
        }
        walk_.let_finished_directories_go();
        // An interrupt ends the walk once the files in flight are done.
        if (!sink_->batch_done(walk_.found(), walk_.finished()) || platform::interrupt_held()) {
            stopped = true;
            break;
        }
    }
    sink_->run_done(walk_.found());
    return stopped;
}

}  // namespace

bool run_files(const TreeOptions& options, Share share, int in_flight, VerdictSink* sink) {
    TreeRun run(options, share, in_flight, sink);
    return run.run();
}
