#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "rewrite_tree/journal.h"
#include "rewrite_tree/name_list.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"
#include "rewrite_tree/undo_run.h"
#include "rewrite_tree/worker_run.h"

namespace {

// Files in flight for each worker when -j does not say: deep enough that a
// batch's two syncs are shared among many files.
constexpr int default_in_flight_per_worker = 128;

int files_in_flight(const TreeOptions& options) {
    if (options.jobs > 0) return options.jobs;
    return default_in_flight_per_worker * platform::processor_count();
}

// One process for a single file named and for one file in flight; else a
// worker for each processor, as many as there are files in flight at most.
int worker_count(const TreeOptions& options, int in_flight) {
    if (options.paths.size() == 1 && options.files_from == nullptr) {
        platform::EntryKind kind = platform::EntryKind::other;
        platform::FileIdentity identity;
        if (platform::look_up_named(options.paths[0], &kind, &identity) != platform::Status::ok ||
            kind != platform::EntryKind::directory) {
            return 1;
        }
    }
    const int processors = platform::processor_count();
    return in_flight < processors ? in_flight : processors;
}

int in_one_process(int in_flight) {
    if (in_flight > platform::max_pending_replacements) in_flight = platform::max_pending_replacements;
    if (in_flight > most_in_flight) in_flight = most_in_flight;
    return in_flight < 1 ? 1 : in_flight;
}

// In one process, the verdicts go to the report at once.
class TallySink final : public VerdictSink {
public:
    explicit TallySink(Tally* tally) : tally_(tally) {}
    void file(Verdict verdict, bool, const std::string& path, const FileNote& note) override {
        tally_->count(verdict, path.data(), path.size(), note);
    }
    bool batch_done(std::uint64_t found, bool walk_finished) override {
        if (tally_->output_failed()) return false;
        tally_->show_progress(found, walk_finished, false);
        return true;
    }
    void run_done(std::uint64_t found) override { tally_->show_progress(found, true, true); }
    void put(const char* bytes, std::size_t size) override { tally_->put_output(bytes, size); }

private:
    Tally* tally_;
};

// In one process, the run lets its own batches in: its once-only set
// already holds every file it rewrote, so only the journal's sync is left.
class LocalGate final : public CommitGate {
public:
    explicit LocalGate(journal::JournalWriter* journal) : journal_(journal) {}
    journal::RecordSink* records() override { return journal_; }
    void offer(const std::string&, const platform::FileIdentity&, std::uint64_t,
               std::uint64_t) override {}
    bool decide(bool* granted, int count) override {
        for (int i = 0; i < count; ++i) granted[i] = true;
        if (journal_ == nullptr || journal_->sync()) return true;
        std::fputs("rewrite-tree: the journal could not be written; the run stops\n", stderr);
        return false;
    }

private:
    journal::JournalWriter* journal_;
};

bool run(const RunSetting& setting, int in_flight, Tally* tally) {
    if constexpr (platform::has_worker_processes) {
        // A --diff preview is written in order as it is read: one process.
        const int workers = setting.options->diff ? 1 : worker_count(*setting.options, in_flight);
        if (workers > 1) return run_in_workers(setting, workers, in_flight, tally);
    }
    TallySink sink(tally);
    LocalGate gate(setting.journal);
    const bool stopped = run_files(*setting.options, Portion{}, in_one_process(in_flight), &sink,
                                   &gate, setting.done_before);
    if (setting.journal != nullptr && setting.journal->failed()) tally->fail_run();
    return stopped;
}

constexpr int usage_status = 2;
constexpr int refused_status = 1;

// A second run over a tree that one is working on would quote its files
// twice: it is refused, named, before anything is changed.
}  // namespace

bool lock_trees(const TreeOptions& options) {
    char holder[512] = {};
    if (platform::lock_trees(options.paths.data(), options.paths.size(), holder, sizeof holder) !=
        platform::Status::sharing_conflict) {
        return true;
    }
    std::fprintf(stderr, "rewrite-tree: %s is working on this tree; nothing was changed\n", holder);
    return false;
}

namespace {

// A journal kept inside the tree would be met by the walk, and rewritten.
bool journal_outside_tree(const TreeOptions& options) {
    for (const char* path : options.paths) {
        platform::EntryKind kind = platform::EntryKind::other;
        platform::FileIdentity root;
        if (platform::look_up_named(path, &kind, &root) != platform::Status::ok ||
            kind != platform::EntryKind::directory) {
            continue;
        }
        bool inside = false;
        if (platform::is_inside_directory(options.journal, root, &inside) == platform::Status::ok &&
            inside) {
            std::fprintf(stderr, "rewrite-tree: the journal %s is inside %s: keep it outside the tree\n",
                         options.journal, path);
            return false;
        }
    }
    return true;
}

// The finishing run goes on with the first run's selection and operands,
// from the folder the first run was started in; how it reports and how
// many files it keeps in flight are this command line's.
void take_run_from(const journal::Contents& contents, TreeOptions* options) {
    TreeOptions run = contents.options;
    run.verbose = options->verbose;
    run.null_ends = options->null_ends;
    run.quiet = options->quiet;
    run.dry_run = options->dry_run;
    run.jobs = options->jobs;
    run.resume = options->resume;
    *options = run;
}

bool change_to(const std::string& directory) {
    if (platform::change_directory(directory.c_str()) == platform::Status::ok) return true;
    std::fprintf(stderr, "rewrite-tree: cannot go to %s, where the run was started\n",
                 directory.c_str());
    return false;
}

// The run's state: its journal, what the run it finishes did.
struct Recording {
    journal::Contents contents;
    journal::JournalWriter writer;
    DoneBefore done_before;
    const char* journal_name = nullptr;
};

Recording recording;  // static: the writer's buffer is large

// Reads the journal of the run to finish and takes its operands and
// options; false, after a line that says why, when it cannot be finished.
bool start_resume(TreeOptions* options) {
    std::string problem;
    if (!journal::read_journal(options->resume, &recording.contents, &problem)) {
        std::fprintf(stderr, "rewrite-tree: %s: %s\n", options->resume, problem.c_str());
        return false;
    }
    if (recording.contents.undone) {
        std::fprintf(stderr, "rewrite-tree: %s: the run was undone; it is not finished again\n",
                     options->resume);
        return false;
    }
    take_run_from(recording.contents, options);
    // Opened by the name as given, before the run goes to its directory.
    if (!options->dry_run && !recording.writer.open_existing(options->resume)) {
        std::fprintf(stderr, "rewrite-tree: %s: cannot record in it\n", options->resume);
        return false;
    }
    if (!change_to(recording.contents.directory)) return false;
    recording.done_before.take(&recording.contents.files);
    recording.journal_name = options->resume;
    return true;
}

// Opens the journal to record in: a new one for a new run, the same one
// for a run that finishes another.
bool open_journal(const TreeOptions& options) {
    if (options.dry_run) return true;
    if (options.resume != nullptr) {
        if (recording.writer.cut_to(recording.contents.good_length)) return true;
        std::fprintf(stderr, "rewrite-tree: %s: cannot record in it\n", options.resume);
        return false;
    }
    if (options.journal == nullptr) return true;
    if (!recording.writer.open_new(options.journal)) {
        std::fprintf(stderr,
                     "rewrite-tree: %s: cannot make the journal (it must be a new file, not a link)\n",
                     options.journal);
        return false;
    }
    char directory[4096];
    if (platform::current_directory(directory, sizeof directory) != platform::Status::ok) {
        std::fputs("rewrite-tree: the current directory has no name to record\n", stderr);
        return false;
    }
    recording.writer.record(journal::header_body(options, directory));
    recording.journal_name = options.journal;
    if (recording.writer.sync()) return true;
    std::fprintf(stderr, "rewrite-tree: %s: the journal could not be written\n", options.journal);
    return false;
}

// How to go on after a stop.
void tell_how_to_finish(const TreeOptions& options) {
    if (options.quiet || options.dry_run) return;
    if (recording.journal_name != nullptr) {
        std::fprintf(stderr, "rewrite-tree: to finish the run: rewrite-tree --resume %s\n",
                     recording.journal_name);
    } else {
        std::fputs("rewrite-tree: to finish the run, start it again with --skip-quoted; a run "
                   "recorded with --journal FILE can be finished exactly\n",
                   stderr);
    }
}

// The list --files-from names, read before any file is: for a run that
// finishes another, the first run's list, split as it was.
bool read_list(TreeOptions* options) {
    const bool null_ends = options->null_ends;
    if (options->resume != nullptr) options->null_ends = recording.contents.list_null_separated;
    const bool read = read_name_list(options);
    options->null_ends = null_ends;
    return read;
}

int run_entry(TreeOptions& options) {
    if (options.resume != nullptr && !start_resume(&options)) return refused_status;
    if (!read_list(&options)) return refused_status;
    if (options.journal != nullptr && options.dry_run) {
        std::fputs("rewrite-tree: a dry run changes nothing to record: --journal goes without -n\n",
                   stderr);
        return usage_status;
    }
    if (options.journal != nullptr && !journal_outside_tree(options)) return usage_status;
    if (options.journal != nullptr && options.files_from != nullptr &&
        std::strcmp(options.files_from, "-") == 0) {
        std::fputs("rewrite-tree: a list on standard input cannot be read again to finish the "
                   "run: give --files-from a file with --journal\n",
                   stderr);
        return usage_status;
    }
    if (!lock_trees(options)) return refused_status;
    if (!open_journal(options)) return refused_status;
    RunSetting setting;
    setting.options = &options;
    setting.journal = recording.writer.is_open() ? &recording.writer : nullptr;
    setting.done_before = options.resume != nullptr ? &recording.done_before : nullptr;
    Tally tally(options);
    const bool stopped = run(setting, files_in_flight(options), &tally);
    if (setting.journal != nullptr) {
        setting.journal->record(journal::mark_body(stopped ? journal::stopped : journal::ended));
        if (!setting.journal->sync()) tally.fail_run();
    }
    tally.flush_report();
    tally.summarise(stopped);
    if (stopped) tell_how_to_finish(options);
    return tally.status();
}

}  // namespace

int tree_entry(int argument_count, char** arguments) {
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
    // other, and the run asks for it between files.
    platform::hold_interrupts();
    const int status = options.undo != nullptr ? undo_entry(options) : run_entry(options);
    // A held interrupt takes effect here, by its own signal, once the files
    // in flight are done and the summary is out.
    platform::release_interrupts();
    return status;
}
