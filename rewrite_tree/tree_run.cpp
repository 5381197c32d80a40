#include "rewrite_tree/tree_run.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "platform/platform.h"
#include "rewrite/rewrite.h"
#include "rewrite_tree/file_bytes.h"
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
    bool met_by_all = false;   // a verdict every worker meets alike
    bool skipped = false;  // not done: an interrupt came first, or the run did it already
    bool offered = false;  // its new content waits for the gate
    std::uint64_t new_volume = 0;  // the file that takes the new content
    std::uint64_t new_index = 0;
    std::uint64_t new_index_high = 0;
    // The new content as it goes to disk, for the journal: three lines,
    // each LF made CR LF.
    char new_content[2 * (first_line_capacity + second_line_capacity + third_line_size) + 6];
    std::size_t new_length = 0;
};

// The bytes write_new_lines puts on disk: each line, then its line end,
// every LF written as CR LF.
std::size_t content_of(const FirstLine& first, const SecondLine& second, const ThirdLine& third,
                       char* out) {
    std::size_t length = 0;
    for (const char* line : {static_cast<const char*>(first), static_cast<const char*>(second),
                             static_cast<const char*>(third)}) {
        for (const char* at = line; *at != '\0'; ++at) {
            if (*at == '\n') out[length++] = '\r';
            out[length++] = *at;
        }
        out[length++] = '\r';
        out[length++] = '\n';
    }
    return length;
}

// The names below the operand that the path was found by.
std::string_view below_operand(const std::string& path, const char* operand) {
    std::string_view below(path);
    const std::size_t length = std::strlen(operand);
    if (below.compare(0, length, operand) != 0) return {};
    below.remove_prefix(length);
    while (!below.empty() && (below.front() == '/' || below.front() == '\\')) below.remove_prefix(1);
    return below;
}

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

// The third line as a rewrite leaves it: a quote after its first bytes and
// one as its last byte, before the line end if it has one. A rewritten
// third line can be longer than the piece a read takes (a 266-byte line
// comes back as 268 bytes): then the piece is all of the buffer but one
// byte, and the rest of the line is read on to see its last byte.
bool third_line_quoted(TextStream* stream, const ThirdLine& third_line) {
    if (!quote_opens(third_line)) return false;
    std::size_t length = std::strlen(third_line);
    if (third_line[length - 1] == '\n') {
        return length >= shortest_quoted_line + 1 && third_line[length - 2] == quote;
    }
    // The piece ended before the line did: the line's last byte comes later.
    char last = third_line[length - 1];
    char rest[64];
    for (;;) {
        if (read_line(stream, rest, sizeof rest) == nullptr) break;
        std::size_t got = std::strlen(rest);
        const bool line_end = got > 0 && rest[got - 1] == '\n';
        if (line_end) --got;
        if (got > 0) last = rest[got - 1];
        length += got;
        if (line_end || got == 0) break;
    }
    return length >= shortest_quoted_line && last == quote;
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
    TreeRun(const TreeOptions& options, Portion portion, int in_flight, VerdictSink* sink,
            CommitGate* gate, DoneBefore* done_before)
        : options_(options), portion_(portion), walk_(options), in_flight_(in_flight), sink_(sink),
          gate_(gate), done_before_(done_before) {}

    // True when an interrupt or a failed output stopped it early.
    bool run();

private:
    bool fill_batch(int* count);
    bool take(InFlight& file);
    platform::Status look_at(const FoundFile& found, platform::FileIdentity* looked,
                             std::uint64_t* links, platform::ErrorNumber* error) const;
    bool is_temporary(const char* name) const;
    bool removed_as_ours(const FoundFile& found, const platform::FileIdentity& looked);
    bool rewritten_before(const FoundFile& found, const platform::FileIdentity& looked) const;
    enum class InPlaceState { none, done, cut_short };
    InPlaceState rewritten_in_place_before(TextStream* stream, const platform::FileIdentity& looked,
                                           const journal::FileRecord** record) const;
    void read_and_decide(InFlight& file);
    void write_new_content(InFlight& file, TextStream* read_stream, const FileInDirectory& place);
    void finish_from_record(InFlight& file, TextStream* read_stream, const FileInDirectory& place,
                            const journal::FileRecord& record);
    bool let_in(int count);
    void commit_batch(int count);

    const TreeOptions& options_;
    const Portion portion_;
    TreeWalk walk_;
    SeenFiles seen_;
    const int in_flight_;
    InFlight files_[most_in_flight];
    VerdictSink* sink_;
    CommitGate* gate_;
    DoneBefore* done_before_;
    journal::FileRecordWriter record_;
    bool gate_closed_ = false;  // the journal failed: nothing more is committed
};

bool TreeRun::fill_batch(int* count) {
    *count = 0;
    // After an interrupt no file is taken from the walk.
    while (*count < in_flight_ && !platform::interrupt_held() &&
           walk_.next(&files_[*count].found)) {
        if (take(files_[*count])) ++*count;
    }
    return *count > 0;
}

platform::Status TreeRun::look_at(const FoundFile& found, platform::FileIdentity* looked,
                                  std::uint64_t* links, platform::ErrorNumber* error) const {
    *links = 1;
    if constexpr (platform::has_worker_processes) {
        if (portion_.of > 1) {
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
        if (portion_.of > 1) return platform::is_temporary_name(name);
    }
    (void)name;
    return false;
}

// Whether the file holds exactly `content` or, with `cut_short`, the start
// of it: read through a stream of its own, so its bytes are those of the
// file the number names.
bool holds_exactly(const FoundFile& found, const platform::FileIdentity& looked,
                   std::string_view content, bool cut_short = false) {
    if (cut_short && looked.size < content.size()) content = content.substr(0, looked.size);
    if (looked.size != content.size()) return false;
    platform::Status why = platform::Status::ok;
    TextStream* stream = open_text_stream_in({found.directory, found.name}, &why);
    if (stream == nullptr) return false;
    platform::FileIdentity opened;
    const bool same = stream_file_identity(stream, &opened) && platform::same_file(opened, looked) &&
                      file_holds(stream, content);
    close_stream(stream);
    return same;
}

// A run that finishes another removes the temporary files a stop left of
// that run's: a name of their form that holds one of the files the run had
// a part in, old or new, with exactly its content. The run's new file may
// hold only the start of its content: where the host names it from its
// creation on (Windows), a stop after its record was durable and before all
// its bytes were written leaves it so, beside the untouched original.
bool TreeRun::removed_as_ours(const FoundFile& found, const platform::FileIdentity& looked) {
    if (done_before_ == nullptr || !platform::is_temporary_name(found.name)) return false;
    bool ours = false;
    done_before_->each_record_of(looked, [&](const journal::FileRecord& file) {
        const bool is_new = file.numbers_new_file(looked);
        if (!ours) {
            ours = holds_exactly(found, looked, is_new ? file.new_content : file.old_content, is_new);
        }
    });
    if (ours) platform::remove_entry_if(found.directory, found.name, looked);
    return ours;
}

// The file the run being finished made: its new file, still of the new
// content's size, and on another volume number than the run knew (the file
// system mounted again) holding exactly the new content. One rewritten in
// place, whose number stays, is told by its content once it is open
// (rewritten_in_place_before).
bool TreeRun::rewritten_before(const FoundFile& found, const platform::FileIdentity& looked) const {
    if (done_before_ == nullptr) return false;
    bool rewritten = false;
    done_before_->each_record_of(looked, [&](const journal::FileRecord& file) {
        if (rewritten || file.written_in_place() || !file.numbers_new_file(looked) ||
            file.new_content.size() != looked.size) {
            return;
        }
        rewritten = file.new_volume == looked.volume || holds_exactly(found, looked, file.new_content);
    });
    return rewritten;
}

// Whether this run does the file the walk found: its own portion of the
// files, each met for the first time. A file met before under another name,
// whose rewrite may be under way in this very batch, is not opened again. A
// file the host cannot tell apart from others is not risked twice.
bool TreeRun::take(InFlight& file) {
    FoundFile& found = file.found;
    file.stream = nullptr;
    file.met_by_all = found.decided;
    file.skipped = false;
    file.offered = false;
    if (found.decided) return true;
    std::uint64_t links = 1;
    const platform::Status looked = look_at(found, &file.looked, &links, &found.note.error_number);
    if (looked == platform::Status::ok && removed_as_ours(found, file.looked)) return false;
    if (is_temporary(found.name)) return false;
    if (looked != platform::Status::ok) {
        found.decided = true;
        found.verdict = Verdict::failed;
        file.met_by_all = true;
        return true;
    }
    if (portion_.of > 1) {
        // Without its directory's identity, a file of one name has no owner
        // that every name leading to it would agree on.
        if (links == 1 && !found.directory_known) {
            found.decided = true;
            found.verdict = Verdict::failed;
            file.met_by_all = true;
            return true;
        }
        if (owner_of(found, file.looked, links, portion_.of) != portion_.number) return false;
    }
    if (rewritten_before(found, file.looked)) return false;
    return seen_.first_meeting(file.looked.volume, file.looked.index, file.looked.index_high);
}

// How a file the run being finished wrote in place stands: done (its new
// content whole), or cut short by a power cut in the write (the start of
// the new content over the old, or, where the file was emptied first, the
// start of the new content alone); then it is finished from the record.
TreeRun::InPlaceState TreeRun::rewritten_in_place_before(
    TextStream* stream, const platform::FileIdentity& looked,
    const journal::FileRecord** record) const {
    InPlaceState state = InPlaceState::none;
    if (done_before_ == nullptr) return state;
    done_before_->each_record_of(looked, [&](const journal::FileRecord& file) {
        if (state != InPlaceState::none || !file.written_in_place() ||
            !file.numbers_new_file(looked)) {
            return;
        }
        const std::string_view old_content = file.old_content;
        const std::string_view new_content = file.new_content;
        if (looked.size == new_content.size() &&
            file_holds(stream, new_content)) {
            state = InPlaceState::done;
            return;
        }
        // Emptied, and nothing written yet.
        if (looked.size == 0 && !old_content.empty()) {
            state = InPlaceState::cut_short;
            *record = &file;
            return;
        }
        // Cut short: the new bytes up to some place, then the old ones.
        if (looked.size == old_content.size() || looked.size < new_content.size()) {
            for (std::size_t cut = 1; cut <= new_content.size() && cut <= looked.size; ++cut) {
                if (file_bytes_are(stream, looked.size, new_content, old_content, cut)) {
                    state = InPlaceState::cut_short;
                    *record = &file;
                    return;
                }
            }
        }
    });
    return state;
}

void TreeRun::read_and_decide(InFlight& file) {
    if (file.found.decided) return;
    // After an interrupt no file is opened: it stays as it is, unreported.
    if (platform::interrupt_held()) {
        file.skipped = true;
        return;
    }
    FoundFile& found = file.found;
    const FileInDirectory place = {found.directory, found.name};
    const platform::FileIdentity& looked = file.looked;
    platform::Status why = platform::Status::ok;
    TextStream* read_stream = open_text_stream_in(place, &why, &found.note.error_number);
    if (read_stream == nullptr) {
        found.verdict = verdict_of(why);
        return;
    }
    // The file opened must be the one looked at.
    platform::FileIdentity opened;
    if (!stream_file_identity(read_stream, &opened) || !platform::same_file(opened, looked)) {
        close_stream(read_stream);
        found.verdict = Verdict::changed;
        return;
    }
    const journal::FileRecord* cut_short = nullptr;
    switch (rewritten_in_place_before(read_stream, looked, &cut_short)) {
        case InPlaceState::done:
            close_stream(read_stream);
            file.skipped = true;
            return;
        case InPlaceState::cut_short:
            // Its record, durable before the write began, has the new bytes.
            found.verdict = options_.dry_run ? Verdict::would_rewrite : Verdict::rewritten;
            if (options_.dry_run) {
                close_stream(read_stream);
                return;
            }
            finish_from_record(file, read_stream, place, *cut_short);
            return;
        case InPlaceState::none:
            // Its bytes were looked at: the text is read from the start.
            if (done_before_ != nullptr && !restart_read_stream(read_stream)) {
                close_stream(read_stream);
                found.verdict = Verdict::failed;
                return;
            }
            break;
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
    } else if (options_.skip_quoted && third_line_quoted(read_stream, file.third_line)) {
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
    write_new_content(file, read_stream, place);
}

// The new content goes to the replacement; with a journal, the file's record
// goes first, its old bytes read before the replacement takes the file over.
void TreeRun::write_new_content(InFlight& file, TextStream* read_stream,
                                const FileInDirectory& place) {
    FoundFile& found = file.found;
    make_new_lines(file.first_line, file.second_line, file.third_line);
    file.new_length = content_of(file.first_line, file.second_line, file.third_line,
                                 file.new_content);
    journal::RecordSink* records = gate_->records();
    journal::FileRecordHead head;
    bool whole = true;
    if (records != nullptr) {
        head.operand = found.operand;
        head.below = below_operand(found.path, found.operand);
        head.path = found.path;
        whole = stream_file_identity(read_stream, &head.old_file);
        head.new_content = std::string_view(file.new_content, file.new_length);
        if (!whole) head.old_file.size = 0;
        record_.start(records, head);
        whole = record_.copy_old_content(read_stream) && whole;
    }
    platform::Status why = platform::Status::ok;
    TextStream* write_stream =
        open_replacement_stream_in(read_stream, place, &why, &found.note.error_number);
    file.stream = write_stream;
    bool numbered = write_stream != nullptr &&
                    stream_file_number(write_stream, &file.new_volume, &file.new_index, &file.new_index_high);
    if (records != nullptr) {
        numbered = record_.finish(file.new_volume, file.new_index, file.new_index_high, whole && numbered) && numbered;
    }
    if (write_stream == nullptr) {
        found.verdict = verdict_of(why);
        return;
    }
    if (!whole || !numbered) {
        // A file whose record would not tell it, or that changed as it was
        // copied, is not rewritten.
        abandon_replacement_stream(write_stream);
        file.stream = nullptr;
        found.verdict = whole ? Verdict::failed : Verdict::changed;
        return;
    }
    // Met again under whatever name, even moved elsewhere the moment it is
    // in place, the new file is one this run has met.
    seen_.first_meeting(file.new_volume, file.new_index, file.new_index_high);
    gate_->offer(found.path, file.looked, file.new_volume, file.new_index);
    file.offered = true;
    write_new_lines(write_stream, file.first_line, file.second_line, file.third_line);
}

// A write in place that a power cut left short is finished with the bytes
// its record holds, recorded already.
void TreeRun::finish_from_record(InFlight& file, TextStream* read_stream,
                                 const FileInDirectory& place, const journal::FileRecord& record) {
    platform::Status why = platform::Status::ok;
    TextStream* write_stream = open_replacement_stream_in(read_stream, place, &why);
    file.stream = write_stream;
    if (write_stream == nullptr ||
        !stream_file_number(write_stream, &file.new_volume, &file.new_index, &file.new_index_high)) {
        if (write_stream != nullptr) abandon_replacement_stream(write_stream);
        file.stream = nullptr;
        file.found.verdict = write_stream == nullptr ? verdict_of(why) : Verdict::failed;
        return;
    }
    seen_.first_meeting(file.new_volume, file.new_index, file.new_index_high);
    gate_->offer(file.found.path, file.looked, file.new_volume, file.new_index);
    file.offered = true;
    write_bytes(write_stream, record.new_content.data(), record.new_content.size());
}

// The gate's answer for the batch: a file turned away, rewritten already by
// this run under another name, is given up unreported; when the records
// could not be made durable, every file is given up and fails.
bool TreeRun::let_in(int count) {
    bool granted[most_in_flight];
    int offered = 0;
    for (int i = 0; i < count; ++i) offered += files_[i].offered ? 1 : 0;
    if (offered == 0) return true;
    const bool decided = !gate_closed_ && gate_->decide(granted, offered);
    int at = 0;
    for (int i = 0; i < count; ++i) {
        InFlight& file = files_[i];
        if (!file.offered) continue;
        const bool in = decided && granted[at++];
        if (in) continue;
        abandon_replacement_stream(file.stream);
        file.stream = nullptr;
        if (decided) {
            file.skipped = true;
        } else {
            file.found.verdict = Verdict::failed;
        }
    }
    return decided;
}

void TreeRun::commit_batch(int count) {
    TextStream* streams[most_in_flight] = {};
    platform::Status results[most_in_flight];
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
        file.found.verdict = verdict_of(results[k]);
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
        if (!let_in(count)) {
            gate_closed_ = true;
            stopped = true;
        }
        commit_batch(count);
        for (int i = 0; i < count; ++i) {
            if (files_[i].skipped) continue;
            sink_->file(files_[i].found.verdict, files_[i].met_by_all, files_[i].found.path,
                        files_[i].found.note);
        }
        walk_.let_finished_directories_go();
        // An interrupt ends the walk once the files in flight are done.
        if (stopped || !sink_->batch_done(walk_.found(), walk_.finished()) || platform::interrupt_held()) {
            stopped = true;
            break;
        }
    }
    sink_->run_done(walk_.found());
    return stopped || platform::interrupt_held();
}

}  // namespace

bool run_files(const TreeOptions& options, Portion portion, int in_flight, VerdictSink* sink,
               CommitGate* gate, DoneBefore* done_before) {
    // Static: the record of every file in flight is large.
    alignas(TreeRun) static unsigned char place[sizeof(TreeRun)];
    TreeRun* run =
        ::new (static_cast<void*>(place)) TreeRun(options, portion, in_flight, sink, gate, done_before);
    const bool stopped = run->run();
    run->~TreeRun();
    return stopped;
}

void DoneBefore::take(const std::vector<journal::FileRecord>* files) {
    files_ = files;
    by_number_.reserve(2 * files->size());
    for (std::size_t i = 0; i < files->size(); ++i) {
        const journal::FileRecord& file = (*files)[i];
        by_number_.emplace(key_of(file.new_index), i);
        if (file.old_file.index != file.new_index) by_number_.emplace(key_of(file.old_file.index), i);
    }
}
