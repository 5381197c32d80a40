// Selecting files by their base name with shell patterns, the same on every
// host: `*` any run of bytes, `?` one byte, `[abc]`, `[a-z]` and `[!abc]` a
// set, and a backslash taking the next byte as it is. With `fold_case`
// (--iname) an ASCII letter matches in either case.
#pragma once

bool name_matches(const char* pattern, const char* name, bool fold_case = false);
