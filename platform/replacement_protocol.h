// The replacement as every host runs it: the phases one replacement passes
// through, the table of those under way, the gate that opens one and the
// dispatch that ends it. Each host supplies only its steps (the
// host_... functions below) in its own folder, replace_file.cpp.
//
// The life of one replacement, in order:
//  - The open. The name must still lead to the file that was read,
//    unchanged since it was read, writable by this user and free of other
//    openers, or nothing happens to it; a name that leads nowhere is never
//    created. The read's handle, taken over, keeps other writers off the
//    file until the new content is in place.
//  - The new file. Beside the original, in its directory, and where the
//    host allows without a name until it is whole, it is made in every
//    respect like the original but its bytes: owner and group, mode with
//    its set-ID bits, attributes, flags. Where that cannot be had for want
//    of a right or a capability (more than one link, an owner this user
//    cannot give, a directory that takes no new file, not a regular file),
//    and only then (replacement_policy.h), the file itself takes the new
//    content: it is emptied only at the first write, once the room for the
//    new content is sure and the file is still the one that was read, and
//    from then until the commit interrupts wait. Any other failure leaves
//    the file exactly as it was.
//  - The writes. The new content goes to the open's handle.
//  - The commit. What the writes took away (set-ID bits, a capability) is
//    given back, the new file is synced, takes its temporary name, is
//    looked at once more for the file that was read, and takes the
//    original's name in one step; then its directory is synced. Every step
//    that can fail comes before the name changes hands, so a failure, a
//    kill or a power cut finds the old content or the new one under the
//    name, never a part of either. In place, the rest of the old content is
//    cut off and the file synced.
//  - The end, by commit, abandon or failure: every handle is closed and
//    the temporary file is gone; an interrupt or a fault on the way
//    removes it too, which is why the phases below live in static storage.
#pragma once

#include <csignal>
#include <cstddef>

#include "platform/platform.h"

namespace platform {

// The phases of one replacement, in the order it passes through them.
enum class ReplacementPhase : int {
    unused,            // the slot holds no replacement
    new_file,          // the new content goes to a new file with no name yet
    new_file_named,    // the new file has its temporary name beside the
                       // original: an end now must remove it
    in_place_waiting,  // the file itself takes the new content; nothing of
                       // it has changed yet
    in_place_writing,  // the file's old content is being replaced, and
                       // interrupts wait until it is committed or abandoned
};

// A temporary file's name: this prefix, then temporary_letters random
// letters of temporary_alphabet; is_temporary_name (platform.h) tells that
// form, and only it.
constexpr char temporary_prefix[] = ".rewrite-";
#ifdef _WIN32
// Hexadecimal digits, as the host's random numbers are printed (either case
// is taken).
constexpr char temporary_alphabet[] = "0123456789abcdefABCDEF";
constexpr std::size_t temporary_letters = 16;
#else
constexpr char temporary_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_letters = 6;
#endif
// Room for a temporary file's name, its zero byte included.
constexpr std::size_t temporary_name_size = sizeof temporary_prefix + temporary_letters;
// Fresh names tried before a directory crowded with ours is given up.
constexpr int temporary_name_attempts = 16;

// One replacement under way. In static storage because the end of the
// process by an interrupt or a fault must find every temporary file to
// remove it; a handler reads `phase` only.
struct ReplacementSlot {
    volatile std::sig_atomic_t phase = static_cast<std::sig_atomic_t>(ReplacementPhase::unused);
    Handle content = 0;  // the handle that receives the new content
};

ReplacementPhase phase_of(int slot);
// A slot set unused leaves the index of handles (slot_of) too.
void set_phase(int slot, ReplacementPhase phase);

// The slot of the replacement whose new content `handle` receives, or -1;
// found by an index of the handles, not a look at every slot, so that each
// write of a new content reaches its slot at once.
int slot_of(Handle handle);

// A replacement is in a new file (not yet in place) in these phases.
bool is_new_file(ReplacementPhase phase);

// The name a replacement puts its new content under: a qualified name as a
// person typed it, or an entry of an open directory exactly as it stands.
struct TargetName {
    bool in_directory = false;
    Handle directory = 0;
    const char* name = nullptr;
};

// The host's steps. The open fills `content`, `kind` and the phase it
// reached (new_file or in_place_waiting), and takes `read_handle` over as
// open_replacement says.
Status host_open_replacement(int slot, Handle read_handle, const TargetName& target,
                             const FileIdentity& read, Handle* content, HandleKind* kind,
                             ReplacementPhase* phase);
// Commits the new files of `count` slots together, each result its own.
void host_commit_new_files(const int* slots, Status* results, std::size_t count);
Status host_commit_in_place(int slot);
// Removes the new file, or gives the in-place file up; closes every handle.
void host_abandon(int slot);

}  // namespace platform
