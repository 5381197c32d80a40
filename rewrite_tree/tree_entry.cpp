#include <cstdio>

#include "platform/platform.h"
#include "rewrite_tree/name_list.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"
#include "rewrite_tree/worker_run.h"

namespace {

// Files in flight for each worker when -j does not say: deep enough that a
// batch's two syncs are shared among many files.
constexpr int default_in_flight_per_worker = 128;

int files_in_flight(const TreeOptions& options) {
    if (options.jobs > 0) return options.jobs;
    return default_in_flight_per_worker * platform::processor_count();
}

// One process for a single file named and for one file in flight; else a worker for each processor, as many as
// there are files in flight at most.
int worker_count(const TreeOptions& options, int in_flight) {
    if (options.paths.size() == 1) {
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

bool run(const TreeOptions& options, int in_flight, Tally* tally) {
    if constexpr (platform::has_worker_processes) {
        // A --diff preview is written in order as it is read: one process.
        const int workers = options.diff ? 1 : worker_count(options, in_flight);
        if (workers > 1) return run_in_workers(options, workers, in_flight, tally);
    }
    TallySink sink(tally);
    return run_files(options, Share{}, in_one_process(in_flight), &sink);
}

constexpr int usage_status = 2;

}  // namespace

int tree_entry(int argument_count, char** arguments) {
    TreeOptions options;
    if (!parse_options(argument_count, arguments, &options)) return usage_status;
    if (!read_name_list(&options)) return 1;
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
        Tally tally(options);
        const bool stopped = run(options, files_in_flight(options), &tally);
        tally.flush_report();
        tally.summarise(stopped);
        status = tally.status();
    }
    // A held interrupt takes effect here, by its own signal, once the files
    // in flight are done and the summary is out.
    platform::release_interrupts();
    return status;
}
