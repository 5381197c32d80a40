// A run shared among worker processes. Each worker walks the whole tree and
// does only the files whose owner it is (tree_run.cpp), so every file has one
// worker however many names reach it, and each worker's own once-only set
// suffices. The workers send their verdicts through pipes; the parent alone
// counts and writes them, a whole line at a time, shows the progress, and
// tells the summary and the status. The parent opens no stream, so its
// memory may grow as reports come.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"
#include "rewrite_tree/worker_reports.h"
#include "rewrite_tree/worker_run.h"

namespace {

// The files in flight of worker `number`: an even share of them all.
int share_in_flight(int in_flight, int number, int workers) {
    int share = in_flight / workers + (number < in_flight % workers ? 1 : 0);
    if (share > platform::max_pending_replacements) share = platform::max_pending_replacements;
    if (share > most_in_flight) share = most_in_flight;
    return share < 1 ? 1 : share;
}

// A worker's verdicts go to its parent, a batch at a time.
class PipeSink final : public VerdictSink {
public:
    explicit PipeSink(ReportSender* sender) : sender_(sender) {}
    void file(Verdict verdict, bool shared, const std::string& path,
              const FileNote& note) override {
        sender_->file(verdict, shared, path, note);
    }
    bool batch_done(std::uint64_t found, bool walk_finished) override {
        sender_->found(found, walk_finished);
        return sender_->flush();
    }
    void run_done(std::uint64_t found) override { sender_->found(found, true); }
    // A worker never previews: a --diff run keeps to one process.
    void put(const char*, std::size_t) override {}

private:
    ReportSender* sender_;
};

// The worker's whole life: its share of the files, its reports, its end.
// It ends here with its interrupts still held: what stopped it is the
// parent's to tell.
[[noreturn]] void work_as_worker(const TreeOptions& options, Share share, int in_flight,
                                 platform::Handle to_parent) {
    static ReportSender sender(to_parent);  // static: its buffer is large
    PipeSink sink(&sender);
    const bool stopped = run_files(options, share, in_flight, &sink);
    sender.end(stopped);
    const bool sent = sender.flush();
    platform::close_pipe(to_parent);
    std::exit(sent ? 0 : 1);
}

struct WorkerState {
    platform::Worker worker;
    ReportReceiver receiver;
    std::uint64_t found = 0;
    bool open = true;
    bool ended = false;        // its end record came
    bool stopped_early = false;
};

class WorkerParent {
public:
    WorkerParent(const TreeOptions& options, int workers, int in_flight, Tally* tally)
        : options_(options), wanted_(workers), in_flight_(in_flight), tally_(tally) {}

    bool run();

private:
    bool start();
    void gather();
    void read_from(WorkerState& state);
    void take_reports(WorkerState& state);
    void stop_all();
    void wait_for_all();
    std::uint64_t found() const;
    // Once any worker's walk has found every name, found() is all of them.
    bool walk_finished_ = false;

    const TreeOptions& options_;
    const int wanted_;
    const int in_flight_;
    Tally* tally_;
    std::vector<WorkerState> workers_;
    // What every worker meets alike, counted the first time.
    std::unordered_set<std::string> shared_seen_;
    bool stop_asked_ = false;
    bool stopped_ = false;
};

// The claims every worker shares, made before the first is started so that
// each inherits them. Without shared memory the share alone decides.
SharedClaims shared_claims;
constexpr std::size_t shared_claims_bytes = std::size_t{4} << 20;

bool WorkerParent::start() {
    workers_.reserve(static_cast<std::size_t>(wanted_));
    void* claims_memory = platform::map_shared_memory(shared_claims_bytes);
    if (claims_memory != nullptr) shared_claims.attach(claims_memory, shared_claims_bytes);
    SharedClaims* claims = shared_claims.attached() ? &shared_claims : nullptr;
    std::fflush(stdout);
    for (int number = 0; number < wanted_; ++number) {
        platform::Worker worker;
        bool in_worker = false;
        platform::Handle to_parent = 0;
        if (platform::start_worker(&worker, &in_worker, &to_parent) != platform::Status::ok) {
            std::fprintf(stderr, "rewrite-tree: could not start worker %d of %d\n", number + 1,
                         wanted_);
            return false;
        }
        if (in_worker) {
            for (const WorkerState& other : workers_) platform::close_pipe(other.worker.reports);
            work_as_worker(options_, Share{number, wanted_, claims},
                           share_in_flight(in_flight_, number, wanted_), to_parent);
        }
        workers_.push_back({});
        workers_.back().worker = worker;
    }
    return true;
}

void WorkerParent::take_reports(WorkerState& state) {
    WorkerReport report;
    while (state.receiver.next(&report)) {
        switch (report.kind) {
            case WorkerReport::Kind::file:
                if (report.shared) {
                    std::string key(1, static_cast<char>(report.verdict));
                    key.append(report.path, report.path_length);
                    if (!shared_seen_.insert(key).second) break;
                }
                tally_->count(report.verdict, report.path, report.path_length, report.note);
                break;
            case WorkerReport::Kind::found:
                state.found = report.found;
                if (report.walk_finished) walk_finished_ = true;
                break;
            case WorkerReport::Kind::end:
                state.ended = true;
                state.stopped_early = report.interrupted;
                break;
        }
    }
}

void WorkerParent::read_from(WorkerState& state) {
    static char chunk[65536];
    std::size_t got = 0;
    if (platform::read_pipe(state.worker.reports, chunk, sizeof chunk, &got) !=
            platform::Status::ok ||
        got == 0) {
        platform::close_pipe(state.worker.reports);
        state.open = false;
        return;
    }
    state.receiver.take(chunk, got);
    take_reports(state);
}

void WorkerParent::stop_all() {
    for (const WorkerState& state : workers_) {
        if (state.open) platform::ask_worker_to_stop(state.worker);
    }
    stop_asked_ = true;
    stopped_ = true;
}

std::uint64_t WorkerParent::found() const {
    std::uint64_t most = 0;
    for (const WorkerState& state : workers_) {
        if (state.found > most) most = state.found;
    }
    return most;
}

void WorkerParent::gather() {
    std::vector<platform::Handle> pipes;
    std::vector<WorkerState*> owners;
    std::unique_ptr<bool[]> ready(new bool[workers_.size()]);
    for (;;) {
        pipes.clear();
        owners.clear();
        for (WorkerState& state : workers_) {
            if (!state.open) continue;
            pipes.push_back(state.worker.reports);
            owners.push_back(&state);
        }
        if (pipes.empty()) break;
        constexpr int progress_milliseconds = 200;
        platform::wait_for_pipes(pipes.data(), ready.get(), pipes.size(), progress_milliseconds);
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (ready[i]) read_from(*owners[i]);
        }
        // An interrupt, or an output that failed, stops every worker once
        // its files in flight are done; their reports still come.
        if (!stop_asked_ && (platform::interrupt_held() || tally_->output_failed())) stop_all();
        tally_->show_progress(found(), walk_finished_, false);
    }
    tally_->show_progress(found(), true, true);
}

// A worker that did not end by itself, or stopped when nobody asked it to,
// did not do all its files: the run fails.
void WorkerParent::wait_for_all() {
    for (std::size_t number = 0; number < workers_.size(); ++number) {
        const WorkerState& state = workers_[number];
        int exit_status = 0;
        int signal_number = 0;
        const bool by_itself = platform::wait_for_worker(state.worker, &exit_status, &signal_number);
        const bool whole = by_itself && exit_status == 0 && state.ended;
        if (!whole) {
            if (by_itself) {
                std::fprintf(stderr, "rewrite-tree: worker %zu ended before its files were done\n",
                             number + 1);
            } else {
                std::fprintf(stderr, "rewrite-tree: worker %zu ended by signal %d\n", number + 1,
                             signal_number);
            }
        }
        if (!whole || (state.stopped_early && !stop_asked_)) {
            tally_->fail_run();
            stopped_ = true;
        }
    }
}

bool WorkerParent::run() {
    if (!start()) {
        tally_->fail_run();
        stop_all();
    }
    gather();
    wait_for_all();
    return stopped_;
}

}  // namespace

bool run_in_workers(const TreeOptions& options, int workers, int in_flight, Tally* tally) {
    WorkerParent parent(options, workers, in_flight, tally);
    return parent.run();
}
