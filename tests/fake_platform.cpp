/*
 * Keeps files, open handles, scripted failures and counters in one Platform object, which the
 * service functions act on and tests reach through state(). Services that model an operation first
 * pass through failing(), which checks that interrupts are held, logs the call and looks up a
 * scripted failure; most then resolve their handle through open_handle(). A replacement runs from
 * open_replacement through writes to either commit or abandon, and pending_replacement admits one
 * at a time. reset() must run between tests for counts and files to start afresh.
 */
#include "fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

Platform current;

void print_and_abort(const char* rule) {
    std::fprintf(stderr, "fake platform misused: %s\n", rule);
    std::abort();
}

// Kept outside Platform, so assigning a new Platform in reset() does not touch it.
MisuseReporter misuse_reporter = print_and_abort;

// A reporter may return, unlike print_and_abort, so code that reports a misuse must still cope
// with going on.
void misuse(const char* rule) { misuse_reporter(rule); }

const char* service_name(Call call) {
    switch (call) {
        case Call::qualify: return "qualify_name";
        case Call::open: return "open_file";
        case Call::add_handles: return "add_file_handles";
        case Call::seek: return "set_file_position";
        case Call::read: return "read_file";
        case Call::write: return "write_file";
        case Call::close: return "close_file";
        case Call::identify: return "identify_file";
        case Call::open_replacement: return "open_replacement";
        case Call::commit: return "commit_replacement";
        case Call::abandon: return "abandon_replacement";
    }
    return "an unknown service";
}

// Checks and counts the call; the failure record when this call is scripted
// to fail.
const Failure* failing(Call call) {
    // Every file service runs inside a stream operation, which holds
    // interrupts so that none cuts into it.
    if (current.interrupts_held <= 0) {
        const std::string rule = std::string(service_name(call)) + " ran with interrupts not held";
        misuse(rule.c_str());
    }
    // Logged and counted before the script is consulted, so calls that are made to fail appear in
    // the counts too.
    current.call_log.push_back(call);
    const int count = ++current.calls[call];
    const auto planned = current.failures.find(call);
    if (planned == current.failures.end()) return nullptr;
    const Failure& failure = planned->second;
    // With on_call 2, the first call passes and the second fails; the third fails only when
    // from_then_on is set.
    const bool fails =
        count == failure.on_call || (failure.from_then_on && count > failure.on_call);
    return fails ? &failure : nullptr;
}

std::string qualified(const std::string& name) {
    // A name that starts with a slash is already qualified. With the default directory, "data.txt"
    // becomes "/work/data.txt".
    if (!name.empty() && name[0] == '/') return name;
    return current.current_directory + "/" + name;
}

std::string temporary_name_for(const std::string& target) { return target + ".tmp"; }

// The handle's record, or a misuse when it is not open.
OpenHandle* open_handle(platform::Handle handle, Call call) {
    // The pointer leads into the map and holds until the handle is erased, which is why commit and
    // abandon copy the record before erasing it.
    const auto found = current.handles.find(handle);
    if (found != current.handles.end()) return &found->second;
    misuse((std::string(service_name(call)) + " on a handle that is not open").c_str());
    return nullptr;
}

// The handle's record, or a misuse when it is not open or was opened for the
// other direction.
OpenHandle* open_handle(platform::Handle handle, Call call, platform::Access access) {
    OpenHandle* open = open_handle(handle, call);
    // A null here was already reported by the other overload, so one bad handle gives one misuse.
    if (open == nullptr || open->access == access) return open;
    misuse((std::string(service_name(call)) + " through a handle opened for " +
            (open->access == platform::Access::read ? "reading" : "writing"))
               .c_str());
    return nullptr;
}

platform::Handle new_handle(const std::string& name, const std::string& target,
                            platform::Access access) {
    // Numbers are not used again before a reset, so a closed handle is recognised as closed
    // instead of reaching a newer file. They start above 0, which stands for no pending
    // replacement.
    const platform::Handle handle = current.next_handle++;
    current.handles[handle] = OpenHandle{name, target, access, 0};
    return handle;
}

}  // namespace

Platform& state() { return current; }

void reset() { current = Platform{}; }

void report_misuse_to(MisuseReporter reporter) { misuse_reporter = reporter; }

std::string add_file(const std::string& name, const std::string& bytes, platform::HandleKind kind) {
    File file;
    file.bytes = bytes;
    file.kind = kind;
    file.index = current.next_index++;
    const std::string full = qualified(name);
    // Adding a name a second time puts a new record in place of the old one, with a new index and
    // version 0.
    current.files[full] = file;
    return full;
}

const File* find_file(const std::string& name) {
    const auto found = current.files.find(qualified(name));
    // The pointer leads into the map, so it must not be kept past a reset or the removal of the
    // file.
    return found == current.files.end() ? nullptr : &found->second;
}

}  // namespace fake

namespace platform {

using fake::Call;
using fake::current;

Status qualify_name(const char* name, char* out, std::size_t out_size) {
    if (const fake::Failure* failure = fake::failing(Call::qualify)) return failure->status;
    // Only the current directory is put in front: what a host does beyond
    // that (a trailing separator, drives) is tested on the host itself.
    const std::string full = fake::qualified(name);
    // The terminating null needs room as well: "/work/a" has 7 bytes and needs an out_size of at
    // least 8. On failure `out` is left untouched.
    if (full.size() + 1 > out_size) return Status::failed;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return Status::ok;
}

Status open_file(const char* qualified_name, Access access, Handle* handle, HandleKind* kind) {
    if (const fake::Failure* failure = fake::failing(Call::open)) return failure->status;
    // The name is looked up as it stands, without the current directory, so it must already be
    // qualified.
    auto found = current.files.find(qualified_name);
    if (access == Access::read) {
        if (found == current.files.end()) return Status::failed;
    } else {
        if (found == current.files.end()) {
            fake::File made;
            made.index = current.next_index++;
            // `found` now leads to the new file, so the checks and the handle below work for both
            // cases.
            found = current.files.emplace(qualified_name, made).first;
        } else if (!found->second.writable) {
            return Status::failed;
        }
    }
    // Tested before the emptying below, so a refused open leaves the content as it was.
    if (found->second.held_by_another_opener) return Status::sharing_conflict;
    if (access == Access::write && found->second.kind == HandleKind::disk_file) {
        // Opening for writing empties a disk file at once, and the new version makes any identity
        // taken earlier differ.
        found->second.bytes.clear();
        ++found->second.version;
    }
    *handle = fake::new_handle(qualified_name, "", access);
    *kind = found->second.kind;
    return Status::ok;
}

Status add_file_handles(int) {
    if (const fake::Failure* failure = fake::failing(Call::add_handles)) return failure->status;
    return Status::ok;
}

Status set_file_position(Handle handle, std::int64_t distance, SeekOrigin origin) {
    if (const fake::Failure* failure = fake::failing(Call::seek)) return failure->status;
    fake::OpenHandle* open = fake::open_handle(handle, Call::seek);
    if (open == nullptr) return Status::failed;
    const auto base = static_cast<std::int64_t>(origin == SeekOrigin::start ? 0 : open->position);
    // Only a position before the start is refused: from 10, a distance of -4 gives 6 and -11
    // fails. A position past the end is allowed; reads there get nothing and writes fill the gap.
    if (base + distance < 0) return Status::failed;
    open->position = static_cast<std::size_t>(base + distance);
    return Status::ok;
}

Status read_file(Handle handle, void* into, std::size_t size, std::size_t* got) {
    if (const fake::Failure* failure = fake::failing(Call::read)) return failure->status;
    fake::OpenHandle* found = fake::open_handle(handle, Call::read, Access::read);
    if (found == nullptr) return Status::failed;
    fake::OpenHandle& open = *found;
    const std::string& bytes = current.files.at(open.name).bytes;
    std::size_t take = size;
    // Sizes are used up across all handles. With {3, 5}, reads asking for 4096 bytes get at most
    // 3, then at most 5, then as much as is left. A read scripted to fail returns earlier and uses
    // up no size.
    if (current.reads_done < current.read_sizes.size()) {
        take = std::min(take, current.read_sizes[current.reads_done]);
    }
    ++current.reads_done;
    // The sizes are unsigned, so subtracting with a position past the end would wrap to a huge
    // count.
    const std::size_t left = open.position < bytes.size() ? bytes.size() - open.position : 0;
    take = std::min(take, left);
    std::memcpy(into, bytes.data() + open.position, take);
    open.position += take;
    *got = take;
    // The end of the file is reported as ok with a count of 0, not as a failure.
    return Status::ok;
}

Status write_replacement(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    // Delegates completely, so these writes are counted and scripted as Call::write.
    return write_file(handle, from, size, accepted);
}

Status write_file(Handle handle, const void* from, std::size_t size, std::size_t* accepted) {
    // Kept rather than returned at once, because a failing write may first take some of the bytes.
    const fake::Failure* failure = fake::failing(Call::write);
    if (size == 0) {
        fake::misuse("a write of no bytes");
        return Status::failed;
    }
    fake::OpenHandle* found = fake::open_handle(handle, Call::write, Access::write);
    if (found == nullptr) return Status::failed;
    fake::OpenHandle& open = *found;
    fake::File& file = current.files.at(open.name);
    // Given 10 bytes and a failure with accepted 4, the file gains 4 and the caller gets the
    // scripted status, which may be ok for a short write.
    const std::size_t take = failure != nullptr ? std::min(size, failure->accepted) : size;
    // A write that takes no bytes does not reach this, so a replacement in place then still has
    // its old content.
    if (take > 0 && open.empties_at_first_write) {
        file.bytes.clear();
        ++file.version;
        open.empties_at_first_write = false;
    }
    if (take > 0) {
        const std::string written(static_cast<const char*>(from), take);
        file.writes.push_back(written);
        // After a seek past the end the gap is filled with zero bytes: position 5 in a 3-byte file
        // adds two before the new data.
        if (file.bytes.size() < open.position) file.bytes.resize(open.position);
        // Overwrites what is there and grows the file as needed: 4 bytes at position 2 of a 5-byte
        // file replace the last 3 and leave 6.
        file.bytes.replace(open.position, take, written);
        ++file.version;
        open.position += take;
    }
    *accepted = take;
    return failure != nullptr ? failure->status : Status::ok;
}

// As on a real host, the handle is gone whatever the close reports.
Status close_file(Handle handle) {
    const fake::Failure* failure = fake::failing(Call::close);
    if (fake::open_handle(handle, Call::close) == nullptr) return Status::failed;
    current.handles.erase(handle);
    return failure != nullptr ? failure->status : Status::ok;
}

namespace {

FileIdentity identity_of(const fake::File& file) {
    FileIdentity identity;
    identity.volume = 1;
    identity.index = file.index;
    identity.disk_file = file.kind == HandleKind::disk_file;
    identity.size = file.bytes.size();
    // The version serves as both times, so two changes are told apart however quickly they follow
    // each other.
    identity.modified = file.version;
    identity.status_changed = file.version;
    return identity;
}

}  // namespace

Status identify_file(Handle handle, FileIdentity* identity) {
    if (const fake::Failure* failure = fake::failing(Call::identify)) return failure->status;
    const fake::OpenHandle* open = fake::open_handle(handle, Call::identify);
    if (open == nullptr) return Status::failed;
    *identity = identity_of(current.files.at(open->name));
    return Status::ok;
}

Status open_replacement(Handle read_handle, const char* qualified_name, const FileIdentity& read,
                        Handle* handle, HandleKind* kind) {
    // Out of handles, the read is still the caller's; otherwise the
    // replacement has taken it over.
    if (const fake::Failure* failure = fake::failing(Call::open_replacement)) {
        // This goes through the ordinary close, so it is counted and logged as one and meets any
        // failure scripted for it; its result is ignored.
        if (failure->status != Status::too_many_open_files) close_file(read_handle);
        return failure->status;
    }
    // Closed before the checks below, so when one of them fails the caller no longer has a read
    // handle to close.
    close_file(read_handle);
    if (current.pending_replacement != 0) return Status::failed;
    const auto found = current.files.find(qualified_name);
    if (found == current.files.end()) return Status::failed;
    fake::File& original = found->second;
    // Compares the file as it is now with the identity the caller took, so a change of content or
    // a different file under the name stops the replacement.
    if (!same_file_unchanged(read, identity_of(original))) return Status::failed;
    if (!original.writable) return Status::failed;
    if (original.held_by_another_opener) return Status::sharing_conflict;
    // A new file under this name would cut it off from its other links, and something other than a
    // disk file cannot be swapped, so these are written in place. The empty target marks that for
    // commit and abandon.
    if (original.kind != HandleKind::disk_file || original.links != 1) {
        *handle = fake::new_handle(qualified_name, "", Access::write);
        current.handles.at(*handle).empties_at_first_write = original.kind == HandleKind::disk_file;
        *kind = original.kind;
        current.pending_replacement = *handle;
        return Status::ok;
    }
    const std::string temporary = fake::temporary_name_for(qualified_name);
    fake::File made;
    made.index = current.next_index++;
    // The new content collects under the temporary name while the original stays whole until the
    // commit.
    current.files[temporary] = made;
    *handle = fake::new_handle(temporary, qualified_name, Access::write);
    *kind = HandleKind::disk_file;
    current.pending_replacement = *handle;
    return Status::ok;
}

Status commit_replacement(Handle handle) {
    const fake::Failure* failure = fake::failing(Call::commit);
    const fake::OpenHandle* found = fake::open_handle(handle, Call::commit);
    if (found == nullptr) return Status::failed;
    // A copy, because erasing the handle destroys the record that `found` points to.
    const fake::OpenHandle open = *found;
    current.handles.erase(handle);
    if (handle != current.pending_replacement) return Status::failed;
    current.pending_replacement = 0;
    // Recorded before the scripted failure is applied, so the list also holds the content of
    // commits that then fail.
    current.committed.push_back(current.files.at(open.name).bytes);
    // In place, the bytes are already in the file, so a failure here changes only the status and
    // undoes nothing.
    if (open.target.empty()) return failure != nullptr ? failure->status : Status::ok;
    if (failure != nullptr) {
        // A failed commit drops the temporary file and leaves the target with its old content.
        current.files.erase(open.name);
        return failure->status;
    }
    const fake::File& temporary = current.files.at(open.name);
    fake::File& target = current.files[open.target];
    target.bytes = temporary.bytes;
    target.writes = temporary.writes;
    // The target takes over the temporary file's index, as after a rename, so its identity
    // changes; its kind, links and writable flag stay as they were.
    target.index = temporary.index;
    ++target.version;
    current.files.erase(open.name);
    return Status::ok;
}

void commit_replacements(const Handle* handles, Status* results, std::size_t count) {
    // A failure does not stop the loop, and each handle counts as its own commit call, so a script
    // can pick out one of them by number.
    for (std::size_t i = 0; i < count; ++i) results[i] = commit_replacement(handles[i]);
}

void abandon_replacement(Handle handle) {
    // Called for its check and its count alone; the result is dropped because abandoning reports
    // no status.
    fake::failing(Call::abandon);
    const fake::OpenHandle* found = fake::open_handle(handle, Call::abandon);
    if (found == nullptr) return;
    const fake::OpenHandle open = *found;
    current.handles.erase(handle);
    if (handle == current.pending_replacement) current.pending_replacement = 0;
    // Only a temporary file is removed. A replacement in place keeps whatever has been written so
    // far.
    if (!open.target.empty()) current.files.erase(open.name);
}

// The fake holds files by name and no directories: a stream opened on an
// entry a walk found is for the real hosts' suites, and here a misuse.
Status open_file_in(Handle, const char*, Handle*, HandleKind*, ErrorNumber*) {
    fake::misuse("an open of a directory's entry, which the fake does not hold");
    return Status::failed;
}

Status open_replacement_in(Handle, Handle, const char*, const FileIdentity&, Handle*,
                           HandleKind*, ErrorNumber*) {
    fake::misuse("a replacement of a directory's entry, which the fake does not hold");
    return Status::failed;
}

// Holds nest: after two holds and one release the depth is 1, and file services may still run.
void hold_interrupts() { ++current.interrupts_held; }

void release_interrupts() {
    if (current.interrupts_held <= 0) fake::misuse("interrupts released that were not held");
    --current.interrupts_held;
}

}  // namespace platform
