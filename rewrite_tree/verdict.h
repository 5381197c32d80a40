// What became of one file in a run of rewrite-tree, and how the report
// words it: the -v line's first two fields, outcome and reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum class Verdict {
    rewritten,
    would_rewrite,     // the dry run's rewritten
    not_of_format,     // the rewrite's own test turned it down
    would_lose_bytes,  // --whole-only
    quoted_already,    // --skip-quoted
    in_use,
    changed,
    missing_right,
    not_regular_file,  // named on the command line, and neither a file nor a directory;
                       // or one of the kernel's files (proc, sysfs and the like)
    restored,          // an undo put the file's old content back
    would_restore,     // the dry run's restored
    failed,
};

struct VerdictWords {
    const char* outcome;
    const char* reason;
};

VerdictWords words_of(Verdict verdict);

// What a stream's or the platform's status makes of the file: ok is
// rewritten (or, for an undo, what the caller makes of it).
Verdict verdict_of(platform::Status status);

// Left alone by the format rules and the options that add to them: the
// exit status stays 0.
bool is_by_format(Verdict verdict);

// What the report tells of a file besides its verdict: the host's number for
// the cause of a failure (0 when there is none), and what a rewrite of the
// file loses (the bits below), which a dry run tells.
struct FileNote {
    platform::ErrorNumber error_number = 0;
    std::uint8_t losses = 0;
};

constexpr std::uint8_t drops_lines = 1;        // a fourth line and after
constexpr std::uint8_t loses_last_byte = 2;    // a piece's last byte that is no line end
constexpr std::uint8_t changes_line_ends = 4;  // an LF made CR LF

// The losses as -v words them, joined by commas ("-" for none), in `text`.
void loss_words(std::uint8_t losses, char* text, std::size_t size);

// How the line on standard error words a verdict that needs a look.
const char* problem_words(Verdict verdict);
