// What a worker of rewrite-tree tells its parent through its pipe, as
// records: a file's verdict and name; how many names its walk has met; its
// end. The parent turns them into the one report of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/verdict.h"

struct WorkerReport {
    // file, found, end: what the worker did; journal, offer, seal: a batch
    // about to be committed, which the parent records and lets in.
    enum class Kind { file, found, end, journal, offer, seal } kind = Kind::end;
    Verdict verdict = Verdict::failed;
    // A verdict every worker meets alike (what the walk decided, a name
    // that could not be looked at): the parent counts it once.
    bool met_by_all = false;
    const char* path = nullptr;  // into the receiver's bytes, until the next record
    std::size_t path_length = 0;
    std::uint64_t found = 0;
    bool walk_finished = false;  // with found: the worker's walk found them all
    FileNote note;               // with a file: the cause of a failure, a dry run's losses
    bool interrupted = false;  // the worker stopped before its files were done
    const char* body = nullptr;  // a journal record's body, into the receiver's bytes
    std::size_t body_length = 0;
    platform::FileIdentity old_file;  // an offer's file that was read
    std::uint64_t new_volume = 0;     // and the new file
    std::uint64_t new_index = 0;
};

// The worker's side: records gathered in a fixed buffer and sent a batch at
// a time, so sending obtains no memory.
class ReportSender {
public:
    explicit ReportSender(platform::Handle pipe) : pipe_(pipe) {}
    void file(Verdict verdict, bool met_by_all, const std::string& path, const FileNote& note);
    void found(std::uint64_t names, bool walk_finished);
    void end(bool interrupted);
    // A journal record, in steps, as a file's rewrite learns what goes in.
    void journal_begin(std::uint32_t body_length);
    void journal_bytes(const void* bytes, std::size_t size) { put(bytes, size); }
    void offer(const platform::FileIdentity& old_file, std::uint64_t new_volume,
               std::uint64_t new_index, const std::string& path);
    void seal();
    // Sends what is gathered; false once the parent no longer reads.
    bool flush();
    bool failed() const { return failed_; }

private:
    void put(const void* bytes, std::size_t size);

    platform::Handle pipe_;
    char buffer_[65536];
    std::size_t used_ = 0;
    bool failed_ = false;
};

// The parent's side, one for each worker: bytes as they come, records as
// they are whole.
class ReportReceiver {
public:
    void take(const char* bytes, std::size_t size);
    // The next whole record; false when none is whole yet.
    bool next(WorkerReport* report);

private:
    std::vector<char> bytes_;
    std::size_t used_ = 0;
};
