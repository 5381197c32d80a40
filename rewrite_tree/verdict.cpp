/*
 * Gives verdicts their report words, turns platform statuses into verdicts, and spells out what a
 * rewrite loses. A new verdict needs a place in words_of and is_by_format, which name each one,
 * and in problem_words if it is to be reported as a problem.
 */
#include "rewrite_tree/verdict.h"

#include <cstring>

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
        case Verdict::restored: return {"restored", "-"};
        case Verdict::would_restore: return {"would-restore", "-"};
        // Leaves the switch for the return below, which also answers for a value outside the enum.
        case Verdict::failed: break;
    }
    return {"failed", "error"};
}

Verdict verdict_of(platform::Status status) {
    switch (status) {
        // The undo's commit changes this to restored.
        case platform::Status::ok: return Verdict::rewritten;
        case platform::Status::sharing_conflict: return Verdict::in_use;
        case platform::Status::changed: return Verdict::changed;
        case platform::Status::missing_right: return Verdict::missing_right;
        case platform::Status::kernel_file: return Verdict::not_regular_file;
        case platform::Status::failed:
        case platform::Status::too_many_open_files: break;
    }
    return Verdict::failed;
}

// The verdicts answered false here are the same ones problem_words has words for, so the two must
// be changed together.
bool is_by_format(Verdict verdict) {
    switch (verdict) {
        case Verdict::rewritten:
        case Verdict::would_rewrite:
        case Verdict::not_of_format:
        case Verdict::would_lose_bytes:
        case Verdict::quoted_already:
        case Verdict::restored:
        case Verdict::would_restore:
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

void loss_words(std::uint8_t losses, char* text, std::size_t size) {
    static constexpr struct {
        std::uint8_t bit;
        const char* word;
    } words[] = {{drops_lines, "drops-lines"},
                 {loses_last_byte, "loses-byte"},
                 {changes_line_ends, "line-ends"}};
    std::size_t used = 0;
    const auto add = [&](const char* word) {
        const std::size_t length = std::strlen(word);
        // Counts a comma even for the first word and keeps a byte for the terminator; a word that
        // doesn't fit is left out whole. For losses 5, "drops-lines" takes 11 bytes, then the
        // comma and "line-ends" bring used to 21, so size must be at least 22.
        if (used + length + 1 >= size) return;
        if (used > 0) text[used++] = ',';
        std::memcpy(text + used, word, length);
        used += length;
    };
    for (const auto& word : words) {
        if ((losses & word.bit) != 0) add(word.word);
    }
    if (used == 0) add("-");
    // With size 0, add has refused every word and nothing is written here either, so text is left
    // untouched.
    if (size > 0) text[used < size ? used : size - 1] = '\0';
}

const char* problem_words(Verdict verdict) {
    switch (verdict) {
        case Verdict::in_use: return "left alone, in use by another program";
        case Verdict::changed: return "left alone, changed while it was read";
        case Verdict::missing_right: return "left alone, for want of a right";
        case Verdict::not_regular_file: return "left alone, not a regular file";
        case Verdict::failed: return "failed";
        // An empty string, not null, stands for a verdict that needs no look.
        default: break;
    }
    return "";
}
