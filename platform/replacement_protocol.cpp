// The gate and the dispatch of the replacement, the same on every host: at
// most max_pending_replacements at once, only the handle of one under way
// commits it, and each ends exactly once.

#include "platform/replacement_protocol.h"

namespace platform {

namespace {

// Global for the signal handlers; see ReplacementSlot.
ReplacementSlot slots[max_pending_replacements];

// Scratch for sorting a commit's handles; static so that committing runs on
// a small stack. It holds nothing between calls.
int new_files[max_pending_replacements];
std::size_t positions[max_pending_replacements];
Status new_file_results[max_pending_replacements];

int free_slot() {
    for (int slot = 0; slot < max_pending_replacements; ++slot) {
        if (phase_of(slot) == ReplacementPhase::unused) return slot;
    }
    return -1;
}

// The slot whose new content `handle` receives, or -1.
int slot_of(Handle handle) {
    for (int slot = 0; slot < max_pending_replacements; ++slot) {
        if (phase_of(slot) != ReplacementPhase::unused && slots[slot].content == handle) return slot;
    }
    return -1;
}

}  // namespace

ReplacementPhase phase_of(int slot) { return static_cast<ReplacementPhase>(slots[slot].phase); }

void set_phase(int slot, ReplacementPhase phase) {
    slots[slot].phase = static_cast<std::sig_atomic_t>(phase);
}

bool is_new_file(ReplacementPhase phase) {
    return phase == ReplacementPhase::new_file || phase == ReplacementPhase::new_file_named;
}

namespace {

Status open_replacement_of(Handle read_handle, const TargetName& target, const FileIdentity& read,
                           Handle* handle, HandleKind* kind) {
    const int slot = free_slot();
    if (slot < 0) {
        close_file(read_handle);
        return Status::failed;
    }
    Handle content = 0;
    ReplacementPhase phase = ReplacementPhase::unused;
    const Status opened =
        host_open_replacement(slot, read_handle, target, read, &content, kind, &phase);
    if (opened != Status::ok) return opened;
    slots[slot].content = content;
    set_phase(slot, phase);
    *handle = content;
    return Status::ok;
}

}  // namespace

Status open_replacement(Handle read_handle, const char* qualified_name, const FileIdentity& read,
                        Handle* handle, HandleKind* kind) {
    TargetName target;
    target.name = qualified_name;
    return open_replacement_of(read_handle, target, read, handle, kind);
}

Status open_replacement_in(Handle read_handle, Handle directory, const char* name,
                           const FileIdentity& read, Handle* handle, HandleKind* kind) {
    TargetName target;
    target.in_directory = true;
    target.directory = directory;
    target.name = name;
    return open_replacement_of(read_handle, target, read, handle, kind);
}

void commit_replacements(const Handle* handles, Status* results, std::size_t count) {
    // The new files go together, so that they share the host's syncs; a file
    // written in place has nothing to share.
    std::size_t together = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int slot = slot_of(handles[i]);
        if (slot < 0) {
            close_file(handles[i]);
            results[i] = Status::failed;
        } else if (is_new_file(phase_of(slot))) {
            new_files[together] = slot;
            positions[together++] = i;
        } else {
            results[i] = host_commit_in_place(slot);
        }
    }
    host_commit_new_files(new_files, new_file_results, together);
    for (std::size_t j = 0; j < together; ++j) results[positions[j]] = new_file_results[j];
}

Status commit_replacement(Handle handle) {
    Status result = Status::failed;
    commit_replacements(&handle, &result, 1);
    return result;
}

void abandon_replacement(Handle handle) {
    const int slot = slot_of(handle);
    if (slot < 0) {
        close_file(handle);
        return;
    }
    host_abandon(slot);
}

}  // namespace platform
