#include "rewrite_tree/name_pattern.h"

namespace {

// Upper and lower case alike for --iname: ASCII letters only, since a
// name's bytes carry no encoding the program could rely on.
unsigned char folded(unsigned char byte, bool fold) {
    return fold && byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// Matches a set at `pattern` (just past its `[`) against `byte`; `*end`
// is then just past its `]`. A `[` with no `]` is an ordinary byte: false.
bool set_matches(const char* pattern, unsigned char byte, bool fold, const char** end,
                 bool* well_formed) {
    const char* at = pattern;
    const bool negated = *at == '!' || *at == '^';
    if (negated) ++at;
    bool found = false;
    bool first = true;
    while (*at != '\0' && (first || *at != ']')) {
        first = false;
        unsigned char low = static_cast<unsigned char>(*at);
        if (low == '\\' && at[1] != '\0') low = static_cast<unsigned char>(*++at);
        ++at;
        unsigned char high = low;
        if (*at == '-' && at[1] != '\0' && at[1] != ']') {
            ++at;
            high = static_cast<unsigned char>(*at);
            if (high == '\\' && at[1] != '\0') high = static_cast<unsigned char>(*++at);
            ++at;
        }
        if (byte >= low && byte <= high) found = true;
        // A range of letters takes the other case of the letter too.
        if (fold && folded(byte, true) >= folded(low, true) && folded(byte, true) <= folded(high, true) &&
            ((low >= 'a' && high <= 'z') || (low >= 'A' && high <= 'Z'))) {
            found = true;
        }
    }
    *well_formed = *at == ']';
    *end = *well_formed ? at + 1 : at;
    return found != negated;
}

}  // namespace

bool name_matches(const char* pattern, const char* name, bool fold_case) {
    // The last `*` seen and where the name stood then: on a mismatch the
    // star takes one byte more, so the match needs no recursion.
    const char* star = nullptr;
    const char* star_name = nullptr;
    while (*name != '\0') {
        const unsigned char byte = folded(static_cast<unsigned char>(*name), fold_case);
        if (*pattern == '*') {
            star = ++pattern;
            star_name = name;
            continue;
        }
        bool step = false;
        const char* next = pattern + 1;
        if (*pattern == '?') {
            step = true;
        } else if (*pattern == '[') {
            bool well_formed = false;
            const bool in_set = set_matches(pattern + 1, byte, fold_case, &next, &well_formed);
            step = well_formed ? in_set : byte == '[';
            if (!well_formed) next = pattern + 1;
        } else if (*pattern == '\\' && pattern[1] != '\0') {
            step = folded(static_cast<unsigned char>(pattern[1]), fold_case) == byte;
            next = pattern + 2;
        } else if (*pattern != '\0') {
            step = folded(static_cast<unsigned char>(*pattern), fold_case) == byte;
        }
        if (step) {
            pattern = next;
            ++name;
        } else if (star != nullptr) {
            pattern = star;
            name = ++star_name;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}
