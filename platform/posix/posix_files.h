// What the POSIX file services share among themselves.
#pragma once

#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {

HandleKind kind_of(const struct stat& status);

Status status_of_open_error(int error);

// Takes the advisory lock that the share mode of `access` asks for.
Status lock_for(int fd, Access access);

// Removes the temporary file of a replacement under way, if there is one;
// async-signal-safe.
void remove_pending_temporary();

// Installs the handler that holds interrupts during stream operations.
void arrange_interrupts();

}  // namespace platform
