// Putting a finished replacement under the file's name with the host's
// one-step replace, and settling what the replace leaves when it stops
// halfway. Apart from the rest of the replacement so that the Windows suite
// can run it over a fake of the replace call that leaves each documented
// halfway state.
#pragma once

#include <windows.h>

#include <cstdint>

namespace platform {

// The names of one replacement, all in the file's directory and in their
// `\\?\` form, so that no name is cut at the legacy length or read as a
// device.
struct ReplacementNames {
    const wchar_t* target;     // the file's own name
    const wchar_t* temporary;  // holds the new content
    const wchar_t* backup;     // takes the old content during the replace
    const wchar_t* kept_new;   // the new content, where it cannot go under the name
    const wchar_t* kept_old;   // the old content, where it cannot go back
};

// Which file a name leads to, and as what: the volume and the file's number
// on it, which a rename keeps, with its size and last write, since a host
// may give a removed file's number to the next one made.
struct FileNumber {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

bool operator==(const FileNumber& a, const FileNumber& b);

// The file `name` leads to now; false when there is none or it cannot be told.
bool file_number_of(const wchar_t* name, FileNumber* number);

// The host's replace with a backup: 0 when it reports success, else its
// error code.
using ReplaceCall = DWORD (*)(const wchar_t* target, const wchar_t* temporary, const wchar_t* backup);
DWORD host_replace(const wchar_t* target, const wchar_t* temporary, const wchar_t* backup);

enum class PutResult {
    replaced,          // the name holds the new content
    old_in_place,      // the name holds the old content, as before; the
                       // temporary file, if it is still there, is the
                       // caller's to use or remove
    kept_beside,       // the name holds neither; each content that is left
                       // is kept beside it (kept_old, kept_new)
};

struct PutOutcome {
    PutResult result;
    DWORD error;  // the replace's own report; 0 when it reported success
};

// Runs `replace` on the names, then looks at what each name holds and
// settles it so that no content is lost: a content is removed only once the
// name holds the other one. `old_file` is the file the name led to before,
// `new_file` the temporary file.
PutOutcome put_in_place(const ReplacementNames& names, const FileNumber& old_file,
                        const FileNumber& new_file, ReplaceCall replace);

}  // namespace platform
