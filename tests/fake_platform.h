// A scriptable stand-in for the host's file services, which the text streams
// and the rewrite link against in the unit tests. Files live in memory under
// their qualified names; any service can be made to fail, once or from then
// on, with any status; reads can be cut to any sizes; every call is counted.
// A call that breaks a rule of the platform interface is reported as a
// misuse: a service run with interrupts not held, a handle that is not open,
// a read through a handle opened for writing or a write through one opened
// for reading, a write of no bytes.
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

// A scripted failure of one service: its `on_call`-th call (counted from 1)
// fails, and with `from_then_on` every later call too, each reporting
// `status`. A failing write first takes `accepted` of the bytes it was given
// (at most all): reporting Status::ok, that is a short write.
struct Failure {
    int on_call = 1;
    bool from_then_on = false;
    platform::Status status = platform::Status::failed;
    std::size_t accepted = 0;
};

struct OpenHandle {
    std::string name;        // the file the handle reads or writes
    std::string target;      // for a replacement: the file it will replace
    platform::Access access = platform::Access::read;
    std::size_t position = 0;
    // A replacement in place: the file keeps its old content until the first
    // write reaches it, which empties it first.
    bool empties_at_first_write = false;
};

struct Platform {
    std::string current_directory = "/work";
    std::map<std::string, File> files;
    std::map<platform::Handle, OpenHandle> handles;
    platform::Handle next_handle = 3;
    std::uint64_t next_index = 1;
    // The replacement opened and not yet committed or abandoned, or 0.
    platform::Handle pending_replacement = 0;
    // What each commit found in the file it put in place, in order.
    std::vector<std::string> committed;

    // Sizes of successive platform reads; a read asks for at most its size.
    // When the list runs out, reads take what they ask for.
    std::vector<std::size_t> read_sizes;
    std::size_t reads_done = 0;

    // One failure record per service at most; abandon cannot fail. An open
    // refused for want of handles is a failure with too_many_open_files.
    std::map<Call, Failure> failures;

    // How deep the holds on interrupts are nested now. Every file service
    // reports a misuse when it runs with none held.
    int interrupts_held = 0;

    std::map<Call, int> calls;
    std::vector<Call> call_log;
};

// The platform of the current test, cleared by reset().
Platform& state();
void reset();

// What the fake does with a misuse, which it describes in `rule`: the unit
// tests make it a test failure; until a reporter is set, the fake prints the
// rule and aborts. reset() leaves the reporter as it is.
using MisuseReporter = void (*)(const char* rule);
void report_misuse_to(MisuseReporter reporter);

// Adds a disk file under `name` relative to the current directory; returns
// its qualified name.
std::string add_file(const std::string& name, const std::string& bytes,
                     platform::HandleKind kind = platform::HandleKind::disk_file);

// The bytes of the file of that name, relative to the current directory.
const File* find_file(const std::string& name);

}  // namespace fake
