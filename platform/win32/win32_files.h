// What the Windows file services share among themselves.
#pragma once

#include <windows.h>

#include "platform/platform.h"
#include "platform/replacement_policy.h"

namespace platform {

HANDLE handle_of(Handle handle);
Handle handle_from(HANDLE handle);

HandleKind kind_of(HANDLE handle);

// Sorts a Windows error code into the Status the replacement's one rule
// takes (replacement_policy.h): missing_right, changed (the file or its
// folder is gone) or failed.
Status status_of_error(DWORD error);
// The sort for an open outside a replacement (host_error.cpp), and of the
// thread's last error.
Status status_of_open_error(DWORD error);
Status status_of_last_error();

// Opens with the share mode of the text streams: others may read, nobody
// else may write; never inherited.
HANDLE open_letting_others_read(const char* name, DWORD access, DWORD disposition, DWORD share_extra);

// Sets a disk file's size to `size` and its position to its start. Growing
// claims the room first: when the disk has none, the content is unchanged.
bool resize_file(HANDLE handle, std::uint64_t size);

// What the file at `name` (the name itself, should it be a link) is now;
// false when there is none or it cannot be told, with the host's error.
bool identity_at(const wchar_t* name, FileIdentity* identity);

// Whether the handle, opened as itself, is a reparse point that stands for
// another name: a symbolic link or a junction.
bool stands_for_another_name(HANDLE component);

// Checks every symbolic link and junction on the way to `qualified_name`
// by the link rule (path_links.cpp) and holds the folders on the way until
// release_held_path; false, holding nothing, when a link fails the rule or
// the way cannot be looked at.
bool hold_path_without_foreign_links(const char* qualified_name);
void release_held_path();

// The full name of the entry `name` of a directory the tree walk opened, in
// `full` (size bytes); false when it does not fit or cannot be told.
bool full_name_of_entry(Handle directory, const char* name, char* full, std::size_t size);

// Removes the temporary file of a replacement under way, if there is one.
void remove_pending_temporary();

// Installs the console handler that holds interrupts during stream
// operations.
void arrange_interrupts();

}  // namespace platform
