// The run of rewrite-tree: files taken from the walk in batches of those in
// flight, each read and decided, the accepted ones written to their
// replacements, offered to the run's gate (which records them in the
// journal and turns away a file the run has rewritten already), and each
// batch committed together; then the report. A long run shares its files
// among worker processes, each walking the whole tree and doing its own
// portion, and reporting to the parent, which alone writes the report and the
// journal and keeps the run's one set of files rewritten (worker_run.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/journal.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/preview.h"
#include "rewrite_tree/seen_files.h"
#include "rewrite_tree/verdict.h"

// Room for the most files in flight in one process that the stream records
// allow: each file holds one stream at a time, and one record stays free.
constexpr int most_in_flight = 256;

// Which of the run's files this process does: those whose owner is
// `number` of `of` (every file when `of` is 1).
struct Portion {
    int number = 0;
    int of = 1;
};

// Where a batch's rewritten files are let in before they are committed:
// recorded, when the run keeps a journal, durably before any of them is
// renamed; and turned away when the run has rewritten the file already,
// under whatever name, in whichever process.
class CommitGate {
public:
    virtual ~CommitGate() = default;
    // Where the file records go; none when the run keeps no journal.
    virtual journal::RecordSink* records() = 0;
    // A file of the batch whose new content is written: its name, the file
    // that was read and the new file that takes its place.
    virtual void offer(const std::string& path, const platform::FileIdentity& old_file,
                       std::uint64_t new_volume, std::uint64_t new_index) = 0;
    // Which of the files offered since the last call may be committed, in
    // the order offered; false when none may (their records could not be
    // made durable).
    virtual bool decide(bool* granted, int count) = 0;
};

// What a run that finishes another knows from its journal: each file that
// run rewrote, as it was and as it became. A file that holds exactly what
// the run made of it is not rewritten again, and a temporary name that
// holds either is that run's, left by a stop. A number alone could be one
// the file system gave again to a new file since: the content tells.
class DoneBefore {
public:
    void take(const std::vector<journal::FileRecord>* files);
    // Calls `each` with every record whose old or new file has the number
    // on its volume, noting nothing and obtaining no memory. The volume is
    // not asked: a file system mounted again, after a restart, may have
    // another device number (btrfs, overlayfs, NFS and FUSE are given one
    // at each mount); the content tells, for each caller.
    template <typename Each>
    void each_record_of(const platform::FileIdentity& looked, Each each) const {
        const auto [first, last] = by_number_.equal_range(key_of(looked.index));
        for (auto at = first; at != last; ++at) {
            const journal::FileRecord& file = (*files_)[at->second];
            if (file.numbers_new_file(looked) || file.numbers_old_file(looked)) each(file);
        }
    }

private:
    static std::uint64_t key_of(std::uint64_t index) { return index * 0x9E3779B97F4A7C15ULL; }

    const std::vector<journal::FileRecord>* files_ = nullptr;
    std::unordered_multimap<std::uint64_t, std::size_t> by_number_;
};

// Where a run's verdicts go: the report itself in one process, the pipe to
// the parent in a worker. Each is given once no stream is open.
// As a PreviewOutput it takes --diff's preview, in order with the report;
// only in one process (tree_entry.cpp keeps a --diff run there).
class VerdictSink : public PreviewOutput {
public:
    virtual ~VerdictSink() = default;
    // `met_by_all`: a verdict every worker meets alike (what the walk decided, a
    // name that could not be looked at), which the report counts once.
    // `note`: the cause of a failure and a dry run's losses.
    virtual void file(Verdict verdict, bool met_by_all, const std::string& path,
                      const FileNote& note) = 0;
    // After each batch, with the names the walk has met so far: false when
    // the report can no longer be given, which stops the run.
    virtual bool batch_done(std::uint64_t found, bool walk_finished) = 0;
    virtual void run_done(std::uint64_t found) = 0;
};

// What a run works with beside its options: the journal it records in, and
// what the run it finishes did; each may be none.
struct RunSetting {
    const TreeOptions* options = nullptr;
    journal::JournalWriter* journal = nullptr;
    DoneBefore* done_before = nullptr;
};

// Does the files of `portion` with up to `in_flight` of them in flight;
// true when an interrupt or a failed report stopped it early.
bool run_files(const TreeOptions& options, Portion portion, int in_flight, VerdictSink* sink,
               CommitGate* gate, DoneBefore* done_before);

// Takes the lock that keeps a second run off each tree the options name;
// false, after a line that names the run that holds one, when another run
// is working on one of them.
bool lock_trees(const TreeOptions& options);

// The program's entry: the exit status (0, 1, 2), or the end of the
// process by an interrupt that arrived, once the files in flight are done
// and the summary is out.
int tree_entry(int argument_count, char** arguments);
