// The run of rewrite-tree: files taken from the walk in batches of those in
// flight, each read and decided, the accepted ones written to their
// replacements, and each batch committed together; then the report. A long
// run shares its files among worker processes, each walking the whole tree
// and doing its own share, and reporting to the parent, which alone writes
// the report (worker_run.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "rewrite_tree/options.h"
#include "rewrite_tree/preview.h"
#include "rewrite_tree/shared_claims.h"
#include "rewrite_tree/verdict.h"

// Room for the most files in flight in one process that the stream records
// allow: each file holds one stream at a time, and one record stays free.
constexpr int most_in_flight = 256;

// Which of the run's files this process does: those whose owner is
// `number` of `of` (every file when `of` is 1).
struct Share {
    int number = 0;
    int of = 1;
    SharedClaims* claims = nullptr;  // with several workers
};

// Where a run's verdicts go: the report itself in one process, the pipe to
// the parent in a worker. Each is given once no stream is open.
// As a PreviewOutput it takes --diff's preview, in order with the report;
// only in one process (tree_entry.cpp keeps a --diff run there).
class VerdictSink : public PreviewOutput {
public:
    virtual ~VerdictSink() = default;
    // `shared`: a verdict every worker meets alike (what the walk decided, a
    // name that could not be looked at), which the report counts once.
    // `note`: the cause of a failure and a dry run's losses.
    virtual void file(Verdict verdict, bool shared, const std::string& path,
                      const FileNote& note) = 0;
    // After each batch, with the names the walk has met so far: false when
    // the report can no longer be given, which stops the run.
    virtual bool batch_done(std::uint64_t found, bool walk_finished) = 0;
    virtual void run_done(std::uint64_t found) = 0;
};

// Does the files of `share` with up to `in_flight` of them in flight;
// true when an interrupt or a failed report stopped it early.
bool run_files(const TreeOptions& options, Share share, int in_flight, VerdictSink* sink);

// The program's entry: the exit status (0, 1, 2), or the end of the
// process by an interrupt that arrived, once the files in flight are done
// and the summary is out.
int tree_entry(int argument_count, char** arguments);
