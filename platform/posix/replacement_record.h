// What the Linux host's replacement steps have in common: the record of
// each replacement under way, and the steps each file of the replacement
// owns.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstddef>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "platform/replacement_policy.h"
#include "platform/replacement_protocol.h"

namespace platform {

// How a step that failed with `error` ends, by the one rule.
inline StepEnd after_error(int error) { return after_failure(status_of_error(error)); }
// A file system without inode flags (or projects) answers an inode-flag
// request so: it has none to keep, and none to tell.
bool has_no_inode_flags(int error);

// Room for a file capability's value, whose largest form takes 24 bytes.
constexpr std::size_t capability_value_size = 64;

// One replacement under way, by slot (replacement_protocol.h). The fields a
// signal handler reads (to remove the temporary file) are sig_atomic_t.
struct PendingReplacement {
    volatile sig_atomic_t directory_fd = -1;
    char temporary_name[temporary_name_size] = {};
    int temporary_fd = -1;
    // The read's descriptor: it holds the lock (and the lease, where the
    // host grants one) until the new content is in place.
    int read_fd = -1;
    // Where the lock needs a descriptor open for writing (a network file
    // system), or in place: the original opened for writing.
    int write_fd = -1;
    struct stat original = {};
    char target_base[NAME_MAX + 1] = {};
    bool directory_syncable = false;  // opened for reading, not only as a path
    FileSystemTraits file_system;
    bool leased = false;  // the read's descriptor was given a lease
    int breaks_before_look = 0;  // lease_breaks_taken() at the last look at the lease
    // Writing clears set-ID bits and file capabilities; they are given again
    // once the content is in.
    bool set_id_bits = false;
    bool has_extended_attributes = false;
    bool has_capability = false;
    char capability_value[capability_value_size] = {};
    std::size_t capability_length = 0;
    // In place: the new content is written over the old, its rest cut at the
    // commit; the bytes written so far.
    bool cut_at_commit = false;
    std::size_t new_size = 0;
};

// The replacement's own steps that the others take (replace_file.cpp).
PendingReplacement& record_of(int slot);
// Closes every descriptor of the record and makes it fresh.
void close_record(int slot);
// Opens the target itself as open(2) would: an entry of an open directory
// never through a link, a qualified name under the link rule.
int open_target(const TargetName& target, int flags);

// Making it like the original (like_original.cpp).
StepEnd make_like_original(PendingReplacement& pending);
bool give_back_privileges(PendingReplacement& pending, int fd, bool copied_attributes);
StepEnd read_capability(PendingReplacement& pending);
bool may_give_back_privileges(const PendingReplacement& pending);

// In place (in_place.cpp).
Status begin_in_place(int slot, const TargetName& target, Handle* handle, HandleKind* kind,
                      ReplacementPhase* phase);

}  // namespace platform
