#include "rewrite_tree/verdict.h"

VerdictWords words_of(Verdict verdict) {
    switch (verdict) {
        case Verdict::rewritten: return {"rewritten", "-"};
        case Verdict::would_rewrite: return {"would-rewrite", "-"};
        case Verdict::not_of_format: return {"not-of-format", "short"};
        case Verdict::would_lose_bytes: return {"left-alone", "not-whole"};
        case Verdict::quoted_already: return {"left-alone", "quoted"};
        case Verdict::in_use: return {"left-alone", "in-use"};
        case Verdict::changed: return {"left-alone", "changed"};
        case Verdict::missing_right: return {"left-alone", "missing-right"};
        case Verdict::not_regular_file: return {"left-alone", "not-a-file"};
        case Verdict::failed: break;
    }
    return {"failed", "error"};
}

Verdict verdict_of(RewriteOutcome outcome) {
    switch (outcome) {
        case RewriteOutcome::rewritten: return Verdict::rewritten;
        case RewriteOutcome::not_of_format: return Verdict::not_of_format;
        case RewriteOutcome::in_use: return Verdict::in_use;
        case RewriteOutcome::changed: return Verdict::changed;
        case RewriteOutcome::missing_right: return Verdict::missing_right;
        case RewriteOutcome::failed: break;
    }
    return Verdict::failed;
}

Verdict verdict_of(platform::Status status) {
    switch (status) {
        case platform::Status::ok: return Verdict::rewritten;
        case platform::Status::sharing_conflict: return Verdict::in_use;
        case platform::Status::changed: return Verdict::changed;
        case platform::Status::missing_right: return Verdict::missing_right;
        case platform::Status::failed:
        case platform::Status::too_many_open_files: break;
    }
    return Verdict::failed;
}

bool is_by_format(Verdict verdict) {
    switch (verdict) {
        case Verdict::rewritten:
        case Verdict::would_rewrite:
        case Verdict::not_of_format:
        case Verdict::would_lose_bytes:
        case Verdict::quoted_already:
            return true;
        case Verdict::in_use:
        case Verdict::changed:
        case Verdict::missing_right:
        case Verdict::not_regular_file:
        case Verdict::failed:
            break;
    }
    return false;
}
