// What the POSIX file services share among themselves.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

#include "platform/platform.h"
#include "platform/replacement_policy.h"

namespace platform {

HandleKind kind_of(const struct stat& status);

FileIdentity identity_of(const struct stat& status);

Status status_of_open_error(int error);

HostError classify_error(int error);

// Takes the advisory lock that the share mode of `access` asks for.
Status lock_for(int fd, Access access);

// The first write to a file that is rewritten in place begins its
// rewrite, once it is sure that `size` bytes fit within the file-size limit
// and on the disk (reserved there where the file system can) and that the
// file is still the one that was read; the file then stays under held
// interrupts until its replacement is committed or abandoned. Any other
// handle passes at once.
Status before_write(int fd, std::size_t size);

// open_replacement of the file `directory_fd` holds under `name`, or of a
// qualified name where directory_fd is AT_FDCWD.
Status open_replacement_at(Handle read_handle, int directory_fd, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind);

// Removes the temporary file of a replacement under way, if there is one;
// async-signal-safe.
void remove_pending_temporary();

// Installs the handler that holds interrupts during stream operations.
void arrange_interrupts();

// For signal handlers. A signal that another process sent, rather than one
// the kernel raised for what this process did.
bool sent_by_another_process(const siginfo_t* info);
// Holds the signal while a stream operation runs, or ends the run by it now.
void take_as_interrupt(int signal_number);
// Removes any temporary file and ends the process by the signal's default
// action.
void end_by(int signal_number);

}  // namespace platform
