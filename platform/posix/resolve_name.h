// Resolving a file's name so that nobody else's symbolic link steers it. The
// kernel follows links wherever they lead; here each one is followed only
// when its owner is root, the user running the program, or the owner of what
// it leads to. Anyone who may write a directory on the way can make a link
// in it, and a run as root over another user's tree must not be sent by
// such a link to a file outside that tree.
#pragma once

#include <limits.h>
#include <sys/types.h>

namespace platform {

// Where a name led: the directory that holds its last entry, opened as a path
// only (the caller closes it), and that entry's name in it. The open and the
// directory come from the same walk, so the directory is the one in which a
// rename replaces the very file that was opened. A file reached through one
// of /proc's own links to an object with no name (a pipe, a deleted file) has
// no directory: directory_fd is -1.
struct ResolvedName {
    int directory_fd = -1;
    char base[NAME_MAX + 1] = {};
};

// Opens `name` with `flags` (and `mode`, for O_CREAT), walking it one
// component at a time from a directory descriptor. A symbolic link on the way
// or at the end is followed only under the rule above, the owner of what it
// leads to being found under the same rule; at most 40 links are followed
// (ELOOP). A link that fails the rule fails the open with EACCES, and nothing
// it leads to is opened. The last entry is opened relative to its directory
// and without following a link, and must be the entry the walk looked at;
// when it is not, the walk is made again, and a name that keeps changing
// fails with ESTALE. With O_DIRECTORY, a name that ends at a directory (in a
// separator, "." or "..") opens that directory, and `resolved` then holds it,
// not its parent. Returns the descriptor, or -1 with errno set (and no
// directory).
int open_by_link_rule(const char* name, int flags, mode_t mode, ResolvedName* resolved);

}  // namespace platform
