// What the Windows file services share among themselves.
#pragma once

#include <windows.h>

#include "platform/platform.h"
#include "platform/replacement_policy.h"

namespace platform {

HANDLE handle_of(Handle handle);
Handle handle_from(HANDLE handle);

HandleKind kind_of(HANDLE handle);

Status status_of_last_error();

// Sorts a Windows error code into the kinds the replacement's one rule
// knows (replacement_policy.h).
HostError classify_error(DWORD error);

// Opens with the share mode of the text streams: others may read, nobody
// else may write; never inherited.
HANDLE open_letting_others_read(const char* name, DWORD access, DWORD disposition, DWORD share_extra);

// Sets a disk file's size to `size` and its position to its start. Growing
// claims the room first: when the disk has none, the content is unchanged.
bool resize_file(HANDLE handle, std::uint64_t size);

// Called before every write: the file written in place of a replacement
// loses its old content only here, once the room for the new is claimed.
Status before_write(HANDLE handle, std::size_t size);

// Removes the temporary file of a replacement under way, if there is one.
void remove_pending_temporary();

// Installs the console handler that holds interrupts during stream
// operations.
void arrange_interrupts();

}  // namespace platform
