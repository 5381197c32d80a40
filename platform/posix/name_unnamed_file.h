// Giving a file made without a name (O_TMPFILE) its first name. The usual way
// names its descriptor through /proc, and a /proc that is not the kernel's
// (an ordinary directory of links in a chroot) would link some other file
// instead; so the name is given only through the real one, or without /proc
// where this process may link a descriptor directly.
#pragma once

namespace platform {

// Whether a file made without a name can be given one here.
bool may_name_unnamed_files();

// Links the open file `fd` as `name` in `directory_fd`. The new name must
// then lead to that very file (a link made through /proc is looked at for
// it), or it is removed again and the call fails with ESTALE. Returns 0, or -1 with errno set (EEXIST: the name is taken).
int name_unnamed_file(int fd, int directory_fd, const char* name);

}  // namespace platform
