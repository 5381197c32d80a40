// A run shared among worker processes. Each worker walks the whole tree and
// does only the files whose owner it is (tree_run.cpp), so every file has one
// worker however many names reach it. Another program may still carry a
// file, old or rewritten, to a place that falls to another worker: so
// before a worker commits a batch it offers each file to the parent, which
// keeps the run's one set of files rewritten, old and new, and lets in only
// a file met for the first time; the parent also writes the journal, and
// makes the batch's records durable before it answers. The workers send
// their verdicts through pipes; the parent alone counts and writes them, a
// whole line at a time, shows the progress, and tells the summary and the
// status. The parent opens no stream, so its memory may grow as reports
// come.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/journal.h"
#include "rewrite_tree/seen_files.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"
#include "rewrite_tree/worker_reports.h"
#include "rewrite_tree/worker_run.h"

namespace {

// The files in flight of worker `number`: an even portion of them all.
int in_flight_of_worker(int in_flight, int number, int workers) {
    int portion = in_flight / workers + (number < in_flight % workers ? 1 : 0);
    if (portion > platform::max_pending_replacements) portion = platform::max_pending_replacements;
    if (portion > most_in_flight) portion = most_in_flight;
    return portion < 1 ? 1 : portion;
}

// A worker's batch goes in once the parent lets it: its records and offers
// go through the pipe, and the answers come back, a byte for each file
// offered: 1 in, 0 met already, 2 not recorded.
class ParentGate final : public CommitGate, public journal::RecordSink {
public:
    ParentGate(ReportSender* sender, platform::Handle from_parent, bool journaled)
        : sender_(sender), from_parent_(from_parent), journaled_(journaled) {}
    journal::RecordSink* records() override { return journaled_ ? this : nullptr; }
    void begin(std::uint32_t body_length) override { sender_->journal_begin(body_length); }
    void put(const void* bytes, std::size_t size) override { sender_->journal_bytes(bytes, size); }
    void end() override {}
    void offer(const std::string& path, const platform::FileIdentity& old_file,
               std::uint64_t new_volume, std::uint64_t new_index) override {
        sender_->offer(old_file, new_volume, new_index, path);
    }
    bool decide(bool* granted, int count) override {
        sender_->seal();
        if (!sender_->flush()) return false;
        unsigned char answers[most_in_flight];
        std::size_t have = 0;
        while (have < static_cast<std::size_t>(count)) {
            std::size_t got = 0;
            if (platform::read_pipe(from_parent_, answers + have,
                                    static_cast<std::size_t>(count) - have, &got) !=
                    platform::Status::ok ||
                got == 0) {
                return false;
            }
            have += got;
        }
        for (int i = 0; i < count; ++i) {
            if (answers[i] == 2) return false;
            granted[i] = answers[i] == 1;
        }
        return true;
    }

private:
    ReportSender* sender_;
    platform::Handle from_parent_;
    bool journaled_;
};

// A worker's verdicts go to its parent, a batch at a time.
class PipeSink final : public VerdictSink {
public:
    explicit PipeSink(ReportSender* sender) : sender_(sender) {}
    void file(Verdict verdict, bool met_by_all, const std::string& path,
              const FileNote& note) override {
        sender_->file(verdict, met_by_all, path, note);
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

// The worker's whole life: its portion of the files, its reports, its end.
// It ends here with its interrupts still held: what stopped it is the
// parent's to tell.
[[noreturn]] void work_as_worker(const RunSetting& setting, Portion portion, int in_flight,
                                 platform::ParentPipes pipes) {
    static ReportSender sender(pipes.to_parent);  // static: its buffer is large
    PipeSink sink(&sender);
    ParentGate gate(&sender, pipes.from_parent, setting.journal != nullptr);
    const bool stopped =
        run_files(*setting.options, portion, in_flight, &sink, &gate, setting.done_before);
    sender.end(stopped);
    const bool sent = sender.flush();
    platform::close_pipe(pipes.to_parent);
    std::exit(sent ? 0 : 1);
}

// A file a worker's batch let in whose verdict has not come yet.
struct LetIn {
    std::string path;
    std::uint64_t new_volume;
    std::uint64_t new_index;
};

struct WorkerState {
    platform::Worker worker;
    ReportReceiver receiver;
    std::uint64_t found = 0;
    bool open = true;
    bool ended = false;        // its end record came
    bool stopped_early = false;
    // The batch on its way in: the record of the file offered next, and
    // the answers so far.
    std::string record;
    std::vector<unsigned char> answers;
    bool sealed = false;  // its batch waits for the answers
    std::vector<LetIn> let_in;
};

class WorkerParent {
public:
    WorkerParent(const RunSetting& setting, int workers, int in_flight, Tally* tally)
        : setting_(setting), options_(*setting.options), wanted_(workers), in_flight_(in_flight),
          tally_(tally) {}

    bool run();

private:
    bool start();
    void gather();
    void read_from(WorkerState& state);
    void take_reports(WorkerState& state);
    void take_offer(WorkerState& state, const WorkerReport& report);
    void answer_sealed();
    void account_for_let_in(const WorkerState& state);
    void stop_all();
    void wait_for_all();
    std::uint64_t found() const;
    // Once any worker's walk has found every name, found() is all of them.
    bool walk_finished_ = false;

    const RunSetting& setting_;
    const TreeOptions& options_;
    const int wanted_;
    const int in_flight_;
    Tally* tally_;
    std::vector<WorkerState> workers_;
    // What every worker meets alike, counted the first time.
    std::unordered_set<std::string> met_by_all_told_;
    // Every file a worker let in, as it was and as it became: the run's
    // one set, which grows with the files and never fills.
    SeenFiles rewritten_;
    bool journal_unsynced_ = false;
    bool stop_asked_ = false;
    bool stopped_ = false;
};

bool WorkerParent::start() {
    workers_.reserve(static_cast<std::size_t>(wanted_));
    std::fflush(stdout);
    for (int number = 0; number < wanted_; ++number) {
        platform::Worker worker;
        bool in_worker = false;
        platform::ParentPipes pipes;
        if (platform::start_worker(&worker, &in_worker, &pipes) != platform::Status::ok) {
            std::fprintf(stderr, "rewrite-tree: could not start worker %d of %d\n", number + 1,
                         wanted_);
            return false;
        }
        if (in_worker) {
            for (const WorkerState& other : workers_) {
                platform::close_pipe(other.worker.reports);
                platform::close_pipe(other.worker.answers);
            }
            work_as_worker(setting_, Portion{number, wanted_},
                           in_flight_of_worker(in_flight_, number, wanted_), pipes);
        }
        workers_.push_back({});
        workers_.back().worker = worker;
    }
    return true;
}

// A file is let in when neither the file that was read nor the new one is
// one the run let in before; its record, when the run keeps a journal,
// goes in with it.
void WorkerParent::take_offer(WorkerState& state, const WorkerReport& report) {
    rewritten_.make_room(2);
    // Worker processes run only where a file's number has 64 bits.
    const bool first = rewritten_.first_meeting(report.old_file.volume, report.old_file.index, 0);
    rewritten_.first_meeting(report.new_volume, report.new_index, 0);
    state.answers.push_back(first ? 1 : 0);
    if (first) {
        if (setting_.journal != nullptr && !state.record.empty()) {
            setting_.journal->record(state.record);
            journal_unsynced_ = true;
        }
        state.let_in.push_back(
            {std::string(report.path, report.path_length), report.new_volume, report.new_index});
    }
    state.record.clear();
}

// The batches' records are made durable before any of their files is let
// in: one sync for every batch whose seal came in the same round of reads.
void WorkerParent::answer_sealed() {
    bool recorded = setting_.journal == nullptr || !setting_.journal->failed();
    if (journal_unsynced_) {
        journal_unsynced_ = false;
        if (!setting_.journal->sync()) {
            std::fputs("rewrite-tree: the journal could not be written; the run stops\n", stderr);
            tally_->fail_run();
            if (!stop_asked_) stop_all();
            recorded = false;
        }
    }
    for (WorkerState& state : workers_) {
        if (!state.sealed) continue;
        state.sealed = false;
        if (!recorded) {
            for (unsigned char& answer : state.answers) answer = 2;
        }
        if (!state.answers.empty()) {
            platform::answer_worker(state.worker, state.answers.data(), state.answers.size());
        }
        state.answers.clear();
    }
}

void WorkerParent::take_reports(WorkerState& state) {
    WorkerReport report;
    while (state.receiver.next(&report)) {
        switch (report.kind) {
            case WorkerReport::Kind::file:
                if (report.met_by_all) {
                    std::string key(1, static_cast<char>(report.verdict));
                    key.append(report.path, report.path_length);
                    if (!met_by_all_told_.insert(key).second) break;
                }
                tally_->count(report.verdict, report.path, report.path_length, report.note);
                break;
            case WorkerReport::Kind::found:
                // Every verdict of the batch came before it.
                state.found = report.found;
                if (report.walk_finished) walk_finished_ = true;
                state.let_in.clear();
                break;
            case WorkerReport::Kind::end:
                state.ended = true;
                state.stopped_early = report.interrupted;
                break;
            case WorkerReport::Kind::journal: {
                journal::FileRecord record;
                const bool whole = journal::parse_file_body(report.body, report.body_length, &record) &&
                                   record.whole;
                state.record.assign(whole ? report.body : "", whole ? report.body_length : 0);
                break;
            }
            case WorkerReport::Kind::offer: take_offer(state, report); break;
            case WorkerReport::Kind::seal: state.sealed = true; break;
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
        answer_sealed();
        // An interrupt, or an output that failed, stops every worker once
        // its files in flight are done; their reports still come.
        if (!stop_asked_ && (platform::interrupt_held() || tally_->output_failed())) stop_all();
        tally_->show_progress(found(), walk_finished_, false);
    }
    tally_->show_progress(found(), true, true);
}

// A worker that ended before its batch's verdicts came may have put the
// files it was let in in place: each that holds the new file is counted
// as rewritten, as the journal has it.
void WorkerParent::account_for_let_in(const WorkerState& state) {
    for (const LetIn& file : state.let_in) {
        platform::EntryKind kind = platform::EntryKind::other;
        platform::FileIdentity now;
        if (platform::look_up_named(file.path.c_str(), &kind, &now) == platform::Status::ok &&
            now.volume == file.new_volume && now.index == file.new_index) {
            tally_->count(Verdict::rewritten, file.path.data(), file.path.size(), FileNote{});
        }
    }
}

// A worker that did not end by itself, or stopped when nobody asked it to,
// did not do all its files: the run fails.
void WorkerParent::wait_for_all() {
    for (std::size_t number = 0; number < workers_.size(); ++number) {
        const WorkerState& state = workers_[number];
        platform::close_pipe(state.worker.answers);
        int exit_status = 0;
        int signal_number = 0;
        const bool by_itself = platform::wait_for_worker(state.worker, &exit_status, &signal_number);
        const bool whole = by_itself && exit_status == 0 && state.ended;
        if (!whole) {
            account_for_let_in(state);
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

bool run_in_workers(const RunSetting& setting, int workers, int in_flight, Tally* tally) {
    WorkerParent parent(setting, workers, in_flight, tally);
    return parent.run();
}
