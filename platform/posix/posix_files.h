// What the POSIX file services have in common.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {

HandleKind kind_of(const struct stat& status);

FileIdentity identity_of(const struct stat& status);

// The one sort of the host's error numbers (host_error.cpp): missing_right
// for a right or a capability this user lacks, changed for a file or
// directory that is gone from under its name, too_many_open_files, or
// failed.
Status status_of_error(int error);
// The sort for an open outside a replacement: no file there can have
// changed, and a feature the file system lacks is a failure.
Status status_of_open_error(int error);
// The narrower sort of an open of a file for its content, where another
// program may hold it.
Status status_of_file_open_error(int error);

// The file system has no such service (ENOTSUP, which Linux also calls
// EOPNOTSUPP).
bool lacks_feature(int error);
// The kernel or the file system has no such call, or takes no such flag:
// lacks_feature, ENOSYS or EINVAL.
bool lacks_call(int error);

// Whether two status records describe the same file: its device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `name` as open(2) would, following only the links the link rule
// lets through (resolve_name.h).
int open_following_link_rule(const char* name, int flags, mode_t mode);

// Makes a descriptor opened without waiting (O_NONBLOCK, so that an open
// does not wait on another program's lease) wait as usual in its reads and
// writes; false when the host refuses.
bool clear_nonblocking(int fd);

// Takes the advisory lock that the share mode of `access` asks for, without
// waiting: sharing_conflict while another opener holds it, ok on a file
// system without such locks, else failed with errno kept.
Status lock_for(int fd, Access access);

struct FileSystemTraits {
    bool network = false;
    bool syncs_unnamed_files_late = false;
    bool copies_up = false;
    bool syncs_each_file = false;
    bool kernel_state = false;
};
FileSystemTraits file_system_of(int fd);

// Whether the descriptor's file lives on one of the kernel's own file
// systems (proc, sysfs and the like), whose files are never read as data.
bool on_kernel_file_system(int fd);

// The read lease that keeps other programs from writing the file while it is
// held: ok when it is held or the host offers none, sharing_conflict when
// another program has the file open or mapped for writing.
Status lease_for_reading(int fd);
// Whether the descriptor was given a lease, held still or not.
bool is_leased(int fd);
// False once another program's write broke the lease.
bool lease_still_held(int fd);
// Lets the lease go; async-signal-safe.
void release_lease(int fd);
// For the signal handler: lets a broken lease go, and counts the break.
void take_lease_break(int fd);
// How many breaks the handler has taken. A break is told by its signal,
// which reaches the process no later than the return of the system call
// during which it came, so a count that has not moved since a lease was
// seen held tells, with no call of its own, that no break came meanwhile.
int lease_breaks_taken();
// For the signal handler: the kernel telling of a broken lease.
bool is_lease_break(int signal_number, const siginfo_t* info);

// The descriptor of a directory handle of the tree walk.
int descriptor_of(Handle directory);

// What every open for reading takes: kernel_file for a file of the
// kernel's own, else the share mode for reading: the lock against other
// runs of this program, and for a disk file the lease against every other
// program, where the host grants it.
Status take_for_reading(int fd, const struct stat& status);

// Removes the temporary files of the replacements under way, if any;
// async-signal-safe.
void remove_pending_temporaries();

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
