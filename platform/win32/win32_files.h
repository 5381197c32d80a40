// What the Windows file services share among themselves.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace platform {

HANDLE handle_of(Handle handle);
Handle handle_from(HANDLE handle);

HandleKind kind_of(HANDLE handle);

Status status_of_last_error();

// Opens with the share mode of the text streams: others may read, nobody
// else may write; never inherited.
HANDLE open_letting_others_read(const char* name, DWORD access, DWORD disposition, DWORD share_extra);

// Empties a disk file opened for writing.
bool empty_file(HANDLE handle);

// Removes the temporary file of a replacement under way, if there is one.
void remove_pending_temporary();

// Installs the console handler that holds interrupts during stream
// operations.
void arrange_interrupts();

}  // namespace platform
