// The replacement as every host runs it: the phases one replacement passes
// through, the table of those under way, the gate that opens one and the
// dispatch that ends it. Each host supplies only its steps (the
// host_... functions below) in its own folder.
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

// A temporary file's name: this prefix, then random letters.
constexpr char temporary_prefix[] = ".rewrite-";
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
void set_phase(int slot, ReplacementPhase phase);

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
