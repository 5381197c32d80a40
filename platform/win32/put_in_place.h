// Putting a finished replacement under the file's name: one rename from the
// new file's own handle that replaces the original, so the name never goes
// free, and then the flushes that make the name durable.
#pragma once

#include <windows.h>

namespace platform {

// Renames the open file `file` over `target` while the original is still
// held open by this process: the rename with POSIX semantics, which lets a
// file with open handles be replaced (NTFS and ReFS from Windows 10 1709).
// 0, or the host's error code.
DWORD rename_over_held_original(HANDLE file, const wchar_t* target);

// The same once the original's handle is closed: the host's classic
// replacing rename, which refuses a file that anyone holds open.
DWORD rename_over_closed_original(HANDLE file, const wchar_t* target);

// After the rename: the file's data and metadata, then its folder's, are
// flushed to the disk where the host lets this user open the folder for
// that. Nothing is undone when a flush fails: the new content is in place,
// but it may not outlast a power cut, and the caller says so. A folder this
// user may not open for writing, or a file system that flushes no folder,
// leaves the folder to the host's own write-back, as the Linux host leaves a
// directory it may not sync. 0, or the host's error code of the flush that
// failed.
DWORD make_name_durable(HANDLE file, const wchar_t* target);

}  // namespace platform
