// The gate and the dispatch of the replacement, the same on every host: at
// most max_pending_replacements at once, only the handle of one under way
// commits it, and each ends exactly once.

#include "platform/replacement_protocol.h"

#include <cstdint>
#include <cstring>

namespace platform {

bool is_temporary_name(const char* name) {
    constexpr std::size_t prefix_length = sizeof temporary_prefix - 1;
    if (std::strncmp(name, temporary_prefix, prefix_length) != 0) return false;
    const char* letters = name + prefix_length;
    if (std::strlen(letters) != temporary_letters) return false;
    return std::strspn(letters, temporary_alphabet) == temporary_letters;
}

namespace {

// Global for the signal handlers; see ReplacementSlot.
ReplacementSlot slots[max_pending_replacements];

// Scratch for sorting a commit's handles; static so that committing runs on
// a small stack. It holds nothing between calls.
int new_files[max_pending_replacements];
std::size_t positions[max_pending_replacements];
Status new_file_results[max_pending_replacements];

// The slots under way by their handles: open addressing over twice as many
// places as slots, so a probe meets an empty place soon; each place holds
// its slot's number plus one, 0 when empty. Only ordinary code reads it.
constexpr std::size_t index_places = 2 * static_cast<std::size_t>(max_pending_replacements);
static_assert((index_places & (index_places - 1)) == 0, "the places are masked, not divided");
int handle_index[index_places];
bool indexed[max_pending_replacements];

std::size_t home_of(Handle handle) {
    const auto bits = static_cast<std::uint64_t>(handle) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(bits >> 32) & (index_places - 1);
}

std::size_t next(std::size_t place) { return (place + 1) & (index_places - 1); }

void add_to_index(int slot) {
    std::size_t place = home_of(slots[slot].content);
    while (handle_index[place] != 0) place = next(place);
    handle_index[place] = slot + 1;
    indexed[slot] = true;
}

// Whether `home` lies in the cyclic run of places after `from` up to `to`.
bool between(std::size_t from, std::size_t home, std::size_t to) {
    return from < to ? (from < home && home <= to) : (from < home || home <= to);
}

// Takes the slot out, and moves each later place of its run that would no
// longer be found from its home into the gap.
void remove_from_index(int slot) {
    indexed[slot] = false;
    std::size_t gap = home_of(slots[slot].content);
    while (handle_index[gap] != slot + 1) gap = next(gap);
    handle_index[gap] = 0;
    for (std::size_t place = next(gap); handle_index[place] != 0; place = next(place)) {
        const std::size_t home = home_of(slots[handle_index[place] - 1].content);
        if (between(gap, home, place)) continue;
        handle_index[gap] = handle_index[place];
        handle_index[place] = 0;
        gap = place;
    }
}

int free_slot() {
    for (int slot = 0; slot < max_pending_replacements; ++slot) {
        if (phase_of(slot) == ReplacementPhase::unused) return slot;
    }
    return -1;
}

}  // namespace

int slot_of(Handle handle) {
    for (std::size_t place = home_of(handle); handle_index[place] != 0; place = next(place)) {
        const int slot = handle_index[place] - 1;
        if (slots[slot].content == handle) return slot;
    }
    return -1;
}

ReplacementPhase phase_of(int slot) { return static_cast<ReplacementPhase>(slots[slot].phase); }

void set_phase(int slot, ReplacementPhase phase) {
    slots[slot].phase = static_cast<std::sig_atomic_t>(phase);
    if (phase == ReplacementPhase::unused && indexed[slot]) remove_from_index(slot);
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
    add_to_index(slot);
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
    // The new files go together, so that one sync of the host serves them
    // all; a file written in place has none to take part in.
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
