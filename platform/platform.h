// The host's file and process services, as the text streams and the start-up
// use them. Each host implements this header in its own folder; the unit tests
// link a scriptable fake in its place. Nothing here throws, and every failure
// is a Status.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using Handle = std::intptr_t;

enum class Status {
    ok,
    failed,
    too_many_open_files,  // the process has no free file handle
    sharing_conflict,     // another opener holds the file against this open
    changed,              // the file is no longer the one that was read, or
                          // another program wrote it meanwhile
    missing_right,        // this user may not do what the step needs
    kernel_file,          // a file of the kernel's own state and settings
                          // (proc, sysfs and the like): never data to rewrite
};

enum class Access { read, write };

enum class HandleKind { disk_file, character_device, pipe };

enum class SeekOrigin { start, current };

// What tells one file from another, and one state of a file from a later one.
// Each host fills it from the open handle in its own units.
struct FileIdentity {
    std::uint64_t volume = 0;   // the device or volume the file lives on
    std::uint64_t index = 0;    // the file's number on that volume
    std::uint64_t index_high = 0;  // the upper half of a host's 128-bit file
                                   // number (ReFS), else 0
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // last change of the content
    std::int64_t status_changed = 0;  // last change of the content or the metadata
    bool disk_file = false;     // size and times tell only for a disk file
};

// Whether the host may number a file in more than 64 bits (index_high).
#ifdef _WIN32
constexpr bool has_wide_file_numbers = true;
#else
constexpr bool has_wide_file_numbers = false;
#endif

// True when both name one file: the same volume and the same number there,
// whatever became of its content since.
bool same_file(const FileIdentity& one, const FileIdentity& other);

// True when `now` is the file `then` was and, for a disk file, unchanged
// since. The same everywhere: platform/file_identity.cpp.
bool same_file_unchanged(const FileIdentity& then, const FileIdentity& now);

// Room for a fully qualified name, its zero byte included.
constexpr std::size_t qualified_name_size = 260;

// Makes `name` fully qualified in `out` (out_size bytes, zero byte included)
// without changing which file it designates. Fails when the result does not
// fit or the host refuses the name.
Status qualify_name(const char* name, char* out, std::size_t out_size);

// Opens an existing file for reading, or for writing with the file emptied
// (created when missing). Others may read but not write while it is open; the
// handle is not inherited by child processes; a media error is a result, not
// a prompt. `kind` tells what the handle turned out to be; a directory never
// opens, nor for reading a kernel_file. A new handle stands at the start of
// the file.
Status open_file(const char* qualified_name, Access access, Handle* handle,
                 HandleKind* kind);

// Asks for `count` more file handles for this process.
Status add_file_handles(int count);

Status set_file_position(Handle handle, std::int64_t distance, SeekOrigin origin);

// Reads up to `size` bytes; `*got` is 0 at the end of the file. A read cut
// short by a signal is a failure.
Status read_file(Handle handle, void* into, std::size_t size, std::size_t* got);

// Writes `size` bytes (never 0) at the current position; `*accepted` tells how
// many the host took, which may be fewer than given.
Status write_file(Handle handle, const void* from, std::size_t size,
                  std::size_t* accepted);

// Writes to the handle of a pending replacement as write_file does; the first
// write to a file rewritten in place begins its rewrite (open_replacement).
Status write_replacement(Handle handle, const void* from, std::size_t size,
                         std::size_t* accepted);

// Releases the handle whatever the result: a failure reports that the host
// could not finish the file's last writes (an I/O error, no room), never that
// the handle is still open, so a failed close is never repeated.
Status close_file(Handle handle);

// What the open handle's file is, now.
Status identify_file(Handle handle, FileIdentity* identity);

// Replacing a file's content without ever leaving it empty or partial, and
// only the file that was read: the name must still lead to the file `read`
// identifies, unchanged since, writable and free of other openers, or
// nothing happens (the open never creates a file). The handle receives the
// new content: a new file that commit_replacement puts in place in one step,
// or, only for want of a right or a capability, the file itself, emptied at
// its first write. Any other failure leaves the file alone. The whole life
// of a replacement, and why: platform/replacement_protocol.h.
// `read_handle` is the handle open_file gave for reading the file; the
// replacement takes it over and lets it go by the time it is committed or
// abandoned, or when the open fails, but for too_many_open_files, after
// which it is still the caller's, to try once more with or to close. At
// most max_pending_replacements are pending at once; one more open fails.
#ifdef _WIN32
constexpr int max_pending_replacements = 1;
#else
constexpr int max_pending_replacements = 256;
#endif
Status open_replacement(Handle read_handle, const char* qualified_name,
                        const FileIdentity& read, Handle* handle, HandleKind* kind);

// Makes the written content durable and puts it in place; closes the handle.
// On failure the old content stays and nothing is left behind. A handle that
// is not the pending replacement is closed and reported as a failure.
Status commit_replacement(Handle handle);

// Commits `count` pending replacements as commit_replacement would, each
// with its own result in `results`, the host's syncs made once for them all:
// every one that succeeds is durable when the call returns.
void commit_replacements(const Handle* handles, Status* results, std::size_t count);

// Gives the replacement up: the old content stays, nothing is left behind,
// the handle is closed.
void abandon_replacement(Handle handle);

// --- Walking a tree of directories ----------------------------------------
// A tree is walked relative to directory handles, so neither its depth nor
// the length of a path is a limit; names found in a directory are used
// exactly as the directory holds them, and no link found there is followed.

enum class EntryKind { directory, regular_file, symbolic_link, other };

// Room for one name as a directory holds it (on a host that keeps names in
// UTF-16, their UTF-8 form), its zero byte included.
constexpr std::size_t entry_name_size = 1024;

struct DirectoryEntry {
    char name[entry_name_size] = {};
    EntryKind kind = EntryKind::other;
};

// What a name typed on the command line leads to, its links followed, and
// that file's identity.
Status look_up_named(const char* name, EntryKind* kind, FileIdentity* identity);

// Opens the directory a typed name leads to, its links followed; one on a
// file system of kernel files is kernel_file, and stays shut.
Status open_named_directory(const char* name, Handle* directory);

// Opens the directory that holds the file a typed name leads to, following a
// link there as a replacement by that name would, and gives the file's name
// in it (base_size bytes, zero byte included).
Status open_named_file_directory(const char* name, Handle* directory, char* base,
                                 std::size_t base_size);

// Opens the directory that `directory` holds under `name`, never through a
// link; its identity tells whether it is on another volume. One on a file
// system of kernel files is kernel_file, and stays shut.
Status open_directory_in(Handle directory, const char* name, Handle* subdirectory,
                         FileIdentity* identity);

// The next entry of the directory, "." and ".." left out; `*ended` once
// there is none.
Status read_directory(Handle directory, DirectoryEntry* entry, bool* ended);

void close_directory(Handle directory);

// What `directory` holds under `name`, its links not followed.
Status look_up_entry(Handle directory, const char* name, EntryKind* kind);

// The identity of what `directory` holds under `name`, its links not
// followed.
Status identify_entry(Handle directory, const char* name, FileIdentity* identity);

// open_file for reading, of the file `directory` holds under `name`; a link
// there is not followed.
Status open_file_in(Handle directory, const char* name, Handle* handle, HandleKind* kind);

// open_replacement, of the file `directory` holds under `name`: the new
// content is put under that name in that directory.
Status open_replacement_in(Handle read_handle, Handle directory, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind);

// --- The host's own words for a failure ----------------------------------
// A person told of a failure is told its cause as the host words it. The
// host's number for that cause is taken inside the call that failed, where
// it is still the call's own, and handed back with the status: these forms
// of the walk's and the open's calls fill `*error` on failure (0 when the
// host named no cause), and leave it alone on success.
using ErrorNumber = int;

Status look_up_named(const char* name, EntryKind* kind, FileIdentity* identity,
                     ErrorNumber* error);
Status open_named_directory(const char* name, Handle* directory, ErrorNumber* error);
Status open_named_file_directory(const char* name, Handle* directory, char* base,
                                 std::size_t base_size, ErrorNumber* error);
Status open_directory_in(Handle directory, const char* name, Handle* subdirectory,
                         FileIdentity* identity, ErrorNumber* error);
Status read_directory(Handle directory, DirectoryEntry* entry, bool* ended, ErrorNumber* error);
Status identify_entry(Handle directory, const char* name, FileIdentity* identity,
                      ErrorNumber* error);
Status open_file_in(Handle directory, const char* name, Handle* handle, HandleKind* kind,
                    ErrorNumber* error);
Status open_replacement_in(Handle read_handle, Handle directory, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind,
                           ErrorNumber* error);

// The host's words for an error number, in `text` (`size` bytes, zero byte
// included), without a final full stop or line end.
void describe_error(ErrorNumber error, char* text, std::size_t size);

// How many processors this process may run on; at least 1.
int processor_count();

// Whether standard error goes to a terminal.
bool standard_error_is_terminal();

// How many columns wide the terminal standard error goes to is; 0 when it
// is no terminal or the host cannot tell.
int standard_error_columns();

// Writes all `size` bytes to standard output, however many writes that
// takes; an interrupt that arrives while the output is full (a pipe that is
// not read yet) is waited out, not a failed write.
Status write_standard_output(const void* from, std::size_t size);

// Interrupts (Ctrl+C, a request to end the process) never cut into a stream
// operation: one that arrives while an operation runs is held and takes
// effect, with its usual result, when the operation returns; a read or an
// open that is waiting when it arrives fails. The calls nest.
void hold_interrupts();
void release_interrupts();
// Whether an interrupt arrived and is held: a caller that holds interrupts
// around a long run asks between its steps, to end the run early in order.
bool interrupt_held();

// --- Worker processes -------------------------------------------------------
// A long run can divide its work among copies of the process, where the host
// makes them cheaply; each copy sends what it did to the one that started it
// through a pipe. Where the host has none, the functions below are not
// defined, and a caller, asking has_worker_processes in an `if constexpr`,
// keeps to one process.
#if defined(_WIN32)
constexpr bool has_worker_processes = false;
#else
constexpr bool has_worker_processes = true;
#endif

struct Worker {
    Handle process = 0;
    Handle reports = 0;  // the read end of the worker's pipe
    Handle answers = 0;  // the write end of the pipe that answers it
};

// The worker's ends of its two pipes.
struct ParentPipes {
    Handle to_parent = 0;
    Handle from_parent = 0;
};

// Starts a copy of this process, which goes on from this call with the
// caller's memory, handles and held interrupts: in the copy `*in_worker` is
// true and `*pipes` holds its ends of the pipes to and from its parent; in
// the caller it is false and `*worker` tells the copy. A copy whose parent
// ends is asked to stop as by an interrupt.
Status start_worker(Worker* worker, bool* in_worker, ParentPipes* pipes);

// Writes all `size` bytes to the pipe; an interrupt does not cut it short.
// Fails once nobody reads the pipe any more.
Status write_to_pipe(Handle pipe, const void* from, std::size_t size);

// Waits until one of the `count` pipes has bytes or has ended (`ready` tells
// which), `milliseconds` have passed, or an interrupt arrived.
void wait_for_pipes(const Handle* pipes, bool* ready, std::size_t count, int milliseconds);

// Reads what the pipe holds, up to `size` bytes, waiting when it holds
// none; `*got` is 0 once every writer has closed it.
Status read_pipe(Handle pipe, void* into, std::size_t size, std::size_t* got);

void close_pipe(Handle pipe);

// Writes all `size` bytes to the worker's answers; fails, and raises no
// signal, once the worker is gone.
Status answer_worker(const Worker& worker, const void* from, std::size_t size);

// Asks the worker to finish the files it has in flight and stop, as an
// interrupt would.
void ask_worker_to_stop(const Worker& worker);

// Waits for the worker to end: `*exit_status` when it ended by itself, or
// false with the signal that ended it in `*signal_number`.
bool wait_for_worker(const Worker& worker, int* exit_status, int* signal_number);


// identify_entry, with the number of names the file has.
Status identify_entry_with_links(Handle directory, const char* name, FileIdentity* identity,
                                 std::uint64_t* links);
Status identify_entry_with_links(Handle directory, const char* name, FileIdentity* identity,
                                 std::uint64_t* links, ErrorNumber* error);

// Process start and end. The start-up arranges for faults to end the process
// with one diagnostic line and for interrupts to be held as above, registers
// `end_of_run` for a normal end, calls `entry` with the argument list and
// returns its status for the process.
using Entry = int (*)(int argument_count, char** arguments);
using EndOfRun = void (*)();
int run_process(int argument_count, char** arguments, Entry entry,
                EndOfRun end_of_run);

}  // namespace platform

namespace platform {

// --- A run's journal and its lock ------------------------------------------
// A run of the tree program can be recorded in a file of the user's own, so
// it can be finished or taken back; and a run keeps a second one off its
// tree while it works.

// Creates `name` as a new file that only this user may read or write, with
// no link followed and nothing there before, and syncs its directory so
// the name lasts; the handle writes at the file's end.
Status create_private_file(const char* name, Handle* handle);

// Opens an existing file of this user's for reading and for writing at its
// end, with no link followed; `missing_right` when it is not a regular file
// this user owns.
Status open_private_file(const char* name, Handle* handle);

// Makes the bytes written so far durable.
Status sync_file(Handle handle);

// Cuts the file to its first `size` bytes.
Status truncate_file(Handle handle, std::uint64_t size);

// Takes the locks that keep another run off the trees the typed names lead
// to, and off every directory above them, until the process ends: for each
// named directory one of its own, for every directory above one a shared
// one, so that a run over a directory inside a tree, or around it, meets
// one of them. `sharing_conflict` when another run holds one, with that run
// and the name told in `holder` (`holder_size` bytes, zero byte included)
// as far as the host can tell. A file system without such locks takes
// none, and that is no failure.
Status lock_trees(const char* const* names, std::size_t count, char* holder,
                  std::size_t holder_size);

// Whether the file a typed name leads to lies in the directory `root`
// identifies, or below it.
Status is_inside_directory(const char* name, const FileIdentity& root, bool* inside);

// Whether a name found in a directory has the form of a replacement's new
// file on its way in: with several workers, one walk may meet another's;
// a run that finishes a stopped one removes those it left.
bool is_temporary_name(const char* name);

// Removes what `directory` holds under `name` when it is the file `expected`
// names (its volume and number), never through a link.
Status remove_entry_if(Handle directory, const char* name, const FileIdentity& expected);

// The process's current directory, fully qualified, and a change to one.
Status current_directory(char* out, std::size_t out_size);
Status change_directory(const char* name);

}  // namespace platform
