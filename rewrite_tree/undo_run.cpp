/*
 * Puts the old bytes back into files that a recorded run replaced. undo_entry reads the journal,
 * goes to the run's directory, locks the trees and gives the records to UndoRun, which takes them
 * in batches. In each batch, find locates every file and checks its number and size, open_back
 * compares the content and writes the old bytes to a replacement stream, and commit makes the
 * journal records durable before it finishes the replacements. An Undoing carries a file through
 * these steps, its skipped, verdict and stream telling the next step whether to act. A dry run
 * goes as far as comparing the content and has no journal to write to.
 */
#include "rewrite_tree/undo_run.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "rewrite/rewrite.h"
#include "rewrite_tree/file_bytes.h"
#include "rewrite_tree/journal.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"
#include "text_streams/text_stream.h"

namespace {

// A file of the run on its way back.
struct Undoing {
    // Points into the journal's contents, so that list must not change while a batch is under way.
    const journal::FileRecord* record = nullptr;
    platform::Handle directory = 0;
    bool directory_open = false;
    std::string name;
    // Set only between a successful open_back and commit, which finishes or abandons it; null
    // keeps the file out of the commit.
    TextStream* stream = nullptr;
    Verdict verdict = Verdict::failed;
    bool skipped = false;  // undone already, or not reached before a stop
    // The replacement's own number, read from its stream before it goes in place. The journal
    // pairs it with the run's new file so that a later undo knows the file as done.
    std::uint64_t restored_volume = 0;
    std::uint64_t restored_index = 0;
    std::uint64_t restored_index_high = 0;
};

bool is_separator(char letter) { return letter == '/' || letter == '\\'; }

// The directory that holds the file and its name there, reached as the run
// reached it: the operand as it was named, then each name below it, no
// link followed.
platform::Status open_place(const journal::FileRecord& file, Undoing* undoing) {
    // Nothing below the operand means that the operand is the file itself, so its directory and
    // base name both come from the operand.
    if (file.below.empty()) {
        char base[platform::entry_name_size];
        const platform::Status opened = platform::open_named_file_directory(
            file.operand.c_str(), &undoing->directory, base, sizeof base);
        if (opened != platform::Status::ok) return opened;
        undoing->directory_open = true;
        undoing->name = base;
        return platform::Status::ok;
    }
    platform::Handle at = 0;
    platform::Status opened = platform::open_named_directory(file.operand.c_str(), &at);
    if (opened != platform::Status::ok) return opened;
    std::size_t start = 0;
    // For "a/b.txt" below the operand, the first pass takes "a" (end 1), opens it and sets start
    // to 2. The second takes "b.txt", finds end at the string's size, and returns the handle of
    // "a" with that name.
    for (;;) {
        std::size_t end = start;
        while (end < file.below.size() && !is_separator(file.below[end])) ++end;
        const std::string component = file.below.substr(start, end - start);
        if (end == file.below.size()) {
            undoing->directory = at;
            undoing->directory_open = true;
            undoing->name = component;
            return platform::Status::ok;
        }
        platform::Handle next = 0;
        platform::FileIdentity identity;
        opened = platform::open_directory_in(at, component.c_str(), &next, &identity);
        // The parent is closed before the result is looked at, so a failed step leaves no handle
        // open and directory_open stays false.
        platform::close_directory(at);
        if (opened != platform::Status::ok) return opened;
        at = next;
        start = end + 1;
    }
}

class UndoRun {
public:
    UndoRun(const TreeOptions& options, const journal::Contents& contents,
            journal::JournalWriter* journal, Tally* tally)
        : options_(options), contents_(contents), journal_(journal), tally_(tally) {}

    // True when an interrupt stopped it.
    bool run();

private:
    bool undone_already(const journal::FileRecord& file, const platform::FileIdentity& now) const;
    void find(Undoing& file);
    void open_back(Undoing& file);
    void commit(Undoing* files, int count);

    const TreeOptions& options_;
    const journal::Contents& contents_;
    journal::JournalWriter* journal_;
    Tally* tally_;
};

// Both numbers must match: a restore record is written before its replacement goes in place, so
// the record alone proves nothing. With a record that 50 became 71, a file now numbered 71 is
// done, while one still numbered 50 was stopped in between and is undone again.
bool UndoRun::undone_already(const journal::FileRecord& file,
                             const platform::FileIdentity& now) const {
    for (const journal::Contents::Restored& restored : contents_.restored) {
        if (restored.index == file.new_index && restored.index_high == file.new_index_high &&
            restored.restored_index == now.index && restored.restored_index_high == now.index_high) {
            return true;
        }
    }
    return false;
}

// Before any stream is open: where the file is, and whether it is still
// the run's new file.
void UndoRun::find(Undoing& file) {
    const journal::FileRecord& record = *file.record;
    const platform::Status opened = open_place(record, &file);
    platform::FileIdentity now;
    if (opened == platform::Status::ok &&
        platform::identify_entry(file.directory, file.name.c_str(), &now) == platform::Status::ok) {
        if (undone_already(record, now)) {
            file.skipped = true;
            return;
        }
        // A file the run recorded and never put in place (a stop came
        // between the two) is as it was: nothing to undo.
        if (record.numbers_old_file(now) && now.size == record.old_file.size &&
            now.modified == record.old_file.modified &&
            !record.numbers_new_file(record.old_file)) {
            // If the old and new files share one number, the test above lets the file through to
            // the next check, as the number cannot tell which of the two is there.
            file.skipped = true;
            return;
        }
        // By its number on its volume, and then its content: the volume's own
        // number may be another since a restart.
        if (record.numbers_new_file(now) && now.size == record.new_content.size()) {
            // Provisional: it only lets open_back go on, which still has to compare the content
            // and may replace this verdict.
            file.verdict = Verdict::restored;
            return;
        }
    }
    // A file that is gone, has another number or size, or could not be identified counts as
    // changed; only a right missing on the way to its directory keeps its own verdict.
    file.verdict = opened == platform::Status::missing_right ? Verdict::missing_right
                                                             : Verdict::changed;
}

// The file must hold exactly what the run wrote; its old bytes then go to
// its replacement.
void UndoRun::open_back(Undoing& file) {
    if (file.skipped || file.verdict != Verdict::restored) return;
    const journal::FileRecord& record = *file.record;
    const FileInDirectory place = {file.directory, file.name.c_str()};
    platform::Status why = platform::Status::ok;
    TextStream* read_stream = open_text_stream_in(place, &why);
    if (read_stream == nullptr) {
        file.verdict = verdict_of(why);
        return;
    }
    // The number is checked again on the open stream, since another file may have taken the name
    // after find looked.
    platform::FileIdentity opened;
    if (!stream_file_identity(read_stream, &opened) || !record.numbers_new_file(opened) ||
        !file_holds(read_stream, record.new_content)) {
        close_stream(read_stream);
        file.verdict = Verdict::changed;
        return;
    }
    // Comes after the content check, so a dry run promises a restore only for a file that passed
    // it.
    if (options_.dry_run) {
        close_stream(read_stream);
        file.verdict = Verdict::would_restore;
        return;
    }
    TextStream* write_stream = open_replacement_stream_in(read_stream, place, &why);
    if (write_stream == nullptr) {
        file.verdict = verdict_of(why);
        return;
    }
    // commit records the replacement's number before putting it in place, so a replacement whose
    // number can't be read is given up just like one whose bytes can't be written.
    if (!stream_file_number(write_stream, &file.restored_volume, &file.restored_index,
                            &file.restored_index_high) ||
        !write_bytes(write_stream, record.old_content.data(), record.old_content.size())) {
        abandon_replacement_stream(write_stream);
        file.verdict = Verdict::failed;
        return;
    }
    file.stream = write_stream;
}

// The batch's records first, durable, then the replacements together.
void UndoRun::commit(Undoing* files, int count) {
    bool recorded = true;
    if (journal_ != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (files[i].stream == nullptr) continue;
            const journal::FileRecord& record = *files[i].record;
            journal::put_restored(journal_, {record.new_volume, record.new_index, record.new_index_high,
                                             files[i].restored_volume, files[i].restored_index,
                                             files[i].restored_index_high});
        }
        // One sync covers the whole batch.
        recorded = journal_->sync();
    }
    TextStream* streams[most_in_flight] = {};
    platform::Status results[most_in_flight];
    int slots[most_in_flight];
    std::size_t pending = 0;
    for (int i = 0; i < count; ++i) {
        if (files[i].stream == nullptr) continue;
        // Without a durable record no replacement may go in place: the next undo would find a
        // number it can match to neither the old file nor the new one, and would call the file
        // changed.
        if (!recorded) {
            abandon_replacement_stream(files[i].stream);
            files[i].stream = nullptr;
            files[i].verdict = Verdict::failed;
            continue;
        }
        streams[pending] = files[i].stream;
        // Files without a stream leave gaps that the packed arrays don't have. If only files 0 and
        // 2 have streams, slots holds 0 and 2, and results[1] belongs to file 2.
        slots[pending] = i;
        ++pending;
    }
    close_replacement_streams(streams, results, pending);
    for (std::size_t k = 0; k < pending; ++k) {
        files[slots[k]].stream = nullptr;
        const Verdict verdict = verdict_of(results[k]);
        // verdict_of turns ok into rewritten, which for an undo means restored; the other verdicts
        // stand as they are.
        files[slots[k]].verdict = verdict == Verdict::rewritten ? Verdict::restored : verdict;
    }
}

bool UndoRun::run() {
    int in_flight = options_.jobs > 0 ? options_.jobs : most_in_flight;
    if (in_flight > platform::max_pending_replacements) in_flight = platform::max_pending_replacements;
    // The arrays here and in commit hold most_in_flight entries, so count must never pass it,
    // whatever jobs asks for.
    if (in_flight > most_in_flight) in_flight = most_in_flight;
    static Undoing files[most_in_flight];
    std::size_t next = 0;
    bool stopped = false;
    // A file recorded twice, by a run and by the resume that finished it,
    // goes back by its last record.
    std::unordered_map<std::string, std::size_t> last_of_path;
    // Later records overwrite earlier ones: a path recorded at 0 and 4 maps to 4, and the loop
    // below passes over 0 without counting it.
    for (std::size_t i = 0; i < contents_.files.size(); ++i) last_of_path[contents_.files[i].path] = i;
    while (next < contents_.files.size() && !stopped) {
        int count = 0;
        while (count < in_flight && next < contents_.files.size()) {
            if (platform::interrupt_held()) {
                stopped = true;
                break;
            }
            if (last_of_path.find(contents_.files[next].path)->second != next) {
                ++next;
                continue;
            }
            // The array is reused by every batch, so the slot is cleared of the last file's
            // stream, handle and verdict.
            files[count] = Undoing{};
            files[count].record = &contents_.files[next++];
            find(files[count]);
            ++count;
        }
        for (int i = 0; i < count; ++i) {
            // Files whose replacements are already open still go through commit; the ones after
            // the interrupt are marked skipped, so they are neither changed nor counted.
            if (platform::interrupt_held()) {
                files[i].skipped = true;
                stopped = true;
                continue;
            }
            open_back(files[i]);
        }
        commit(files, count);
        for (int i = 0; i < count; ++i) {
            // Closed only after commit, because the replacement streams were opened through these
            // handles, and for skipped files too.
            if (files[i].directory_open) platform::close_directory(files[i].directory);
            if (files[i].skipped) continue;
            tally_->count(files[i].verdict, files[i].record->path.data(),
                          files[i].record->path.size(), FileNote{});
        }
        tally_->show_progress(next, true, false);
        // Failed output ends the undo like an interrupt, so the journal gets no end mark.
        if (tally_->output_failed()) stopped = true;
    }
    tally_->show_progress(next, true, true);
    // An interrupt that comes after the last batch also counts as a stop.
    return stopped || platform::interrupt_held();
}

}  // namespace

int undo_entry(const TreeOptions& command_line) {
    static journal::Contents contents;
    static journal::JournalWriter writer;  // static: its buffer is large
    std::string problem;
    if (!journal::read_journal(command_line.undo, &contents, &problem)) {
        std::fprintf(stderr, "rewrite-tree: %s: %s\n", command_line.undo, problem.c_str());
        return 1;
    }
    // Opened by the name as given, before the undo goes to the run's directory.
    if (!command_line.dry_run && !writer.open_existing(command_line.undo)) {
        std::fprintf(stderr, "rewrite-tree: %s: cannot record in it\n", command_line.undo);
        return 1;
    }
    if (platform::change_directory(contents.directory.c_str()) != platform::Status::ok) {
        std::fprintf(stderr, "rewrite-tree: cannot go to %s, where the run was started\n",
                     contents.directory.c_str());
        return 1;
    }
    TreeOptions options = command_line;
    // The locks cover the paths the run was given. Relative ones hold only from the run's
    // directory, hence the change of directory first.
    options.paths = contents.options.paths;
    if (!lock_trees(options)) return 1;
    journal::JournalWriter* journal = nullptr;
    if (!options.dry_run) {
        // Waits until the trees are locked, and comes before the first record is added.
        if (!writer.cut_to(contents.good_length)) {
            std::fprintf(stderr, "rewrite-tree: %s: cannot record in it\n", command_line.undo);
            return 1;
        }
        journal = &writer;
        // The begin mark must be durable before any file is touched.
        journal->record(journal::mark_body(journal::undo_begun));
        if (!journal->sync()) {
            std::fprintf(stderr, "rewrite-tree: %s: the journal could not be written\n",
                         command_line.undo);
            return 1;
        }
    }
    Tally tally(options);
    UndoRun undo(options, contents, journal, &tally);
    const bool stopped = undo.run();
    if (journal != nullptr) {
        // Left out after a stop. The records of finished batches are already synced, and running
        // the undo again passes over those files.
        if (!stopped) journal->record(journal::mark_body(journal::undo_ended));
        if (!journal->sync()) tally.fail_run();
    }
    tally.flush_report();
    tally.summarise(stopped);
    if (stopped && !options.quiet && !options.dry_run) {
        std::fprintf(stderr, "rewrite-tree: to finish the undo: rewrite-tree --undo %s\n",
                     command_line.undo);
    }
    return tally.status();
}
