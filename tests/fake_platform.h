// A scriptable stand-in for the host's file services, which the text streams
// and the rewrite link against in the unit tests. Files live in memory under
// their qualified names; each service can be told to fail on its n-th call;
// reads can be cut to any sizes; every call is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

enum class Call { qualify, open, add_handles, seek, read, write, close, identify, open_replacement, commit, abandon };

struct File {
    std::string bytes;
    platform::HandleKind kind = platform::HandleKind::disk_file;
    bool writable = true;
    int links = 1;
    bool held_by_another_opener = false;
    std::vector<std::string> writes;  // the bytes of each platform write, in order
    std::uint64_t index = 0;          // the file's number, given when it is made
    std::int64_t version = 0;         // moves with every change of the content
};

struct OpenHandle {
    std::string name;        // the file the handle reads or writes
    std::string target;      // for a replacement: the file it will replace
    platform::Access access = platform::Access::read;
    std::size_t position = 0;
};

struct Platform {
    std::string current_directory = "/work";
    std::map<std::string, File> files;
    std::map<platform::Handle, OpenHandle> handles;
    platform::Handle next_handle = 3;
    std::uint64_t next_index = 1;
    // The replacement opened and not yet committed or abandoned, or 0.
    platform::Handle pending_replacement = 0;

    // Sizes of successive platform reads; a read asks for at most its size.
    // When the list runs out, reads take what they ask for.
    std::vector<std::size_t> read_sizes;
    std::size_t reads_done = 0;

    // The n-th call (counted from 1) of a service fails.
    std::map<Call, int> fail_on_call;
    platform::Status failure = platform::Status::failed;
    // A failing write that accepts this many bytes and reports success.
    bool short_write = false;
    std::size_t short_write_accepts = 0;
    // Opens refused for want of handles, and whether more can be had.
    int refuse_opens_for_handles = 0;
    bool more_handles_granted = true;

    // Interrupts held now, and how often they were held.
    int interrupts_held = 0;
    int holds = 0;

    std::map<Call, int> calls;
    std::vector<Call> call_log;
};

// The platform of the current test, cleared by reset().
Platform& state();
void reset();

// Adds a disk file under `name` relative to the current directory; returns
// its qualified name.
std::string add_file(const std::string& name, const std::string& bytes,
                     platform::HandleKind kind = platform::HandleKind::disk_file);

// The bytes of the file of that name, relative to the current directory.
const File* find_file(const std::string& name);

}  // namespace fake
