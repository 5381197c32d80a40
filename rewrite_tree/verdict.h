// What became of one file in a run of rewrite-tree, and how the report
// words it: the -v line's first two fields, outcome and reason.
#pragma once

#include "platform/platform.h"
#include "rewrite/rewrite.h"

enum class Verdict {
    rewritten,
    would_rewrite,     // the dry run's rewritten
    not_of_format,     // the rewrite's own test turned it down
    would_lose_bytes,  // --whole-only
    quoted_already,    // --skip-quoted
    in_use,
    changed,
    missing_right,
    not_regular_file,  // named on the command line, and neither a file nor a directory
    failed,
};

struct VerdictWords {
    const char* outcome;
    const char* reason;
};

VerdictWords words_of(Verdict verdict);

Verdict verdict_of(RewriteOutcome outcome);
Verdict verdict_of(platform::Status status);

// Left alone by the format rules and the options that add to them: the
// exit status stays 0.
bool is_by_format(Verdict verdict);
