// What only the Windows host has, beside the suite every host runs
// (platform_test.cpp): the rename each way that puts a replacement in place,
// and the replacement under the faults of a real disk or share that the
// emulator shows none of, scripted (host_faults.h).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host_faults.h"
#include "platform/platform.h"
#include "platform/win32/put_in_place.h"
#include "wide_file_bytes.h"

namespace {

const std::string old_content = "old content\r\n";
const std::string new_content = "new content\r\n";

std::string narrow(const std::wstring& wide) {
    std::string bytes;
    for (wchar_t c : wide) bytes += static_cast<char>(c);
    return bytes;
}

// Each entry of a directory with its content, sorted by name.
using Listing = std::vector<std::pair<std::string, std::string>>;

Listing listing(const std::wstring& directory) {
    Listing found;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") found.emplace_back(narrow(name), read_wide(directory + L"\\" + name));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(found.begin(), found.end());
    return found;
}

class WindowsHost : public ::testing::Test {
protected:
    void SetUp() override {
        plain_directory_ = fresh_temporary_name(L"rw-host-");
        ASSERT_TRUE(CreateDirectoryW(plain_directory_.c_str(), nullptr));
        directory_ = L"\\\\?\\" + plain_directory_;
    }
    void TearDown() override {
        empty_directory();
        RemoveDirectoryW(directory_.c_str());
    }
    // A fresh start for each case of a table.
    void empty_directory() {
        for (const auto& entry : listing(directory_)) {
            const std::wstring name = at(entry.first);
            SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(name.c_str());
        }
    }
    std::wstring at(const std::string& name) const {
        return directory_ + L"\\" + std::wstring(name.begin(), name.end());
    }
    std::wstring plain_directory_;
    std::wstring directory_;  // in the \\?\ form
};

// --- the rename ------------------------------------------------------------

const std::string target_name = "data.txt";
const std::string temporary_name = ".rewrite-00000000000000ab";

HANDLE open_for_rename(const std::wstring& name) {
    return CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each way of the rename either puts the new file under the name, the old
// one gone and nothing beside, or refuses and leaves both as they were.
TEST_F(WindowsHost, TheRenameReplacesInOneStepOrNotAtAll) {
    struct Case {
        const char* name;
        bool original_held;
    };
    for (const Case& c : std::vector<Case>{{"the original held", true}, {"the original closed", false}}) {
        empty_directory();
        write_wide(at(target_name), old_content);
        write_wide(at(temporary_name), new_content);
        const HANDLE original = CreateFileW(at(target_name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(original, INVALID_HANDLE_VALUE);
        if (!c.original_held) CloseHandle(original);
        const HANDLE file = open_for_rename(at(temporary_name));
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const DWORD error = c.original_held ? platform::rename_over_held_original(file, at(target_name).c_str())
                                            : platform::rename_over_closed_original(file, at(target_name).c_str());
        platform::make_name_durable(file, at(target_name).c_str());
        CloseHandle(file);
        if (c.original_held) CloseHandle(original);
        const Listing replaced = {{target_name, new_content}};
        const Listing refused = {{temporary_name, new_content}, {target_name, old_content}};
        EXPECT_EQ(listing(directory_), error == 0 ? replaced : refused) << c.name << ", error " << error;
        // Only a host that can replace a file held open takes the first
        // way; the other works everywhere.
        if (!c.original_held) {
            EXPECT_EQ(error, 0u) << c.name;
        }
    }
}

// --- the replacement under scripted faults ----------------------------------

using platform::Status;

// A file read as a stream reads it: the read's handle and what its file is.
struct Read {
    platform::Handle handle = 0;
    platform::FileIdentity identity;
    bool ok = false;
};

Read read_as_stream(const std::string& typed) {
    Read read;
    platform::HandleKind kind;
    read.ok = platform::open_file(typed.c_str(), platform::Access::read, &read.handle, &kind) == Status::ok &&
              platform::identify_file(read.handle, &read.identity) == Status::ok;
    return read;
}

// The replacement of `name` opened, as a stream opens it, up to its first
// byte: ok, with the new file's handle in `replacement`.
Status open_replacement_of(const std::wstring& name, platform::Handle* replacement) {
    const std::string typed = narrow(name);
    const Read read = read_as_stream(typed);
    if (!read.ok) return Status::failed;
    platform::HandleKind kind;
    return platform::open_replacement(read.handle, typed.c_str(), read.identity, replacement, &kind);
}

// The whole replacement of `name` with `bytes` as a stream runs it: the
// read, the open, one write and the commit (or the abandon after a failed
// write); the status of the first step that did not pass.
Status replace(const std::wstring& name, const std::string& bytes) {
    platform::hold_interrupts();
    platform::Handle replacement = 0;
    Status status = open_replacement_of(name, &replacement);
    if (status == Status::ok) {
        std::size_t accepted = 0;
        status = platform::write_replacement(replacement, bytes.data(), bytes.size(), &accepted);
        if (status == Status::ok && accepted == bytes.size()) {
            status = platform::commit_replacement(replacement);
        } else {
            platform::abandon_replacement(replacement);
            status = Status::failed;
        }
    }
    platform::release_interrupts();
    return status;
}

Status write_and_commit(platform::Handle replacement, const std::string& bytes) {
    std::size_t accepted = 0;
    const Status written = platform::write_replacement(replacement, bytes.data(), bytes.size(), &accepted);
    if (written != Status::ok || accepted != bytes.size()) {
        platform::abandon_replacement(replacement);
        return Status::failed;
    }
    return platform::commit_replacement(replacement);
}

// The error of an open of `name` by another program, 0 when it opened.
DWORD open_error(const std::wstring& name, DWORD access) {
    const HANDLE file = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

// From the opening of the replacement to its rename, another program may
// read the file, but neither write it nor rename, delete or replace it (a
// save made by renaming another file over it): nothing it does is lost
// under the new content, since it cannot do it. Once the rename is done the
// file is free again.
TEST_F(WindowsHost, UpToTheRenameNobodyElseWritesRenamesOrReplacesTheFile) {
    write_wide(at(target_name), old_content);
    write_wide(at("save.txt"), "another program's save\r\n");
    platform::hold_interrupts();
    platform::Handle replacement = 0;
    ASSERT_EQ(open_replacement_of(at(target_name), &replacement), Status::ok);
    EXPECT_EQ(open_error(at(target_name), GENERIC_READ), 0u) << "a reader";
    EXPECT_EQ(open_error(at(target_name), GENERIC_WRITE), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "a writer";
    EXPECT_EQ(open_error(at(target_name), DELETE), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "a rename";
    EXPECT_FALSE(MoveFileExW(at("save.txt").c_str(), at(target_name).c_str(), MOVEFILE_REPLACE_EXISTING))
        << "a save by rename";
    EXPECT_FALSE(DeleteFileW(at(target_name).c_str())) << "a delete";
    EXPECT_EQ(write_and_commit(replacement, new_content), Status::ok);
    platform::release_interrupts();
    EXPECT_EQ(listing(directory_), (Listing{{target_name, new_content}, {"save.txt", "another program's save\r\n"}}));
    EXPECT_EQ(open_error(at(target_name), DELETE), 0u) << "free once the rename is done";
}

// What another program can still do to a file held so, its times and
// attributes, is seen through the held handle just before the rename, and
// the file is left as the other program made it.
TEST_F(WindowsHost, AFileWhoseTimesChangedUnderTheReplacementIsLeftAlone) {
    write_wide(at(target_name), old_content);
    platform::hold_interrupts();
    platform::Handle replacement = 0;
    ASSERT_EQ(open_replacement_of(at(target_name), &replacement), Status::ok);
    const HANDLE other = CreateFileW(at(target_name).c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << "attributes are open to all: " << GetLastError();
    FILETIME long_ago = {0x12345678, 0x01d00000};
    EXPECT_TRUE(SetFileTime(other, nullptr, nullptr, &long_ago));
    CloseHandle(other);
    EXPECT_NE(write_and_commit(replacement, new_content), Status::ok);
    platform::release_interrupts();
    EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}}));
}

// A flush that fails before the rename leaves the old content; one that
// fails after it, of the file or of its folder, leaves the new content in
// place but is told as a failure, since the name may not outlast a power
// cut. Nothing is left beside the file either way.
TEST_F(WindowsHost, AFailedFlushIsToldAsAFailure) {
    struct Case {
        const char* name;
        int failing_flush;  // 1: the new file's before the rename; 2: its own after; 3: its folder's
        const char* left;
    };
    for (const Case& c : std::vector<Case>{{"the new file before the rename", 1, "old"},
                                           {"the file after the rename", 2, "new"},
                                           {"the folder after the rename", 3, "new"}}) {
        empty_directory();
        write_wide(at(target_name), old_content);
        host_faults::Scripted flush(host_faults::Call::flush_file_buffers, {.on_call = c.failing_flush});
        EXPECT_EQ(replace(at(target_name), new_content), Status::failed) << c.name;
        EXPECT_GE(flush.calls(), c.failing_flush) << c.name;
        const std::string left = std::string(c.left) == "old" ? old_content : new_content;
        EXPECT_EQ(listing(directory_), (Listing{{target_name, left}})) << c.name;
    }
    empty_directory();
    write_wide(at(target_name), old_content);
    EXPECT_EQ(replace(at(target_name), new_content), Status::ok) << "with every flush passing";
    EXPECT_EQ(listing(directory_), (Listing{{target_name, new_content}}));
}

// What the open of the original finds is told as the Linux host tells it,
// and the file is left as it is: a file changed between its read and its
// replacement is changed; out of handles at that open is a failure, not a
// retry, since the read's handle was let go before it and is no longer the
// caller's to try once more with or to close.
TEST_F(WindowsHost, TheOpenOfTheOriginalTellsWhatItFound) {
    enum class Meanwhile { times_changed, out_of_handles };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        Status told;
    };
    for (const Case& c : std::vector<Case>{{"its times changed", Meanwhile::times_changed, Status::changed},
                                           {"out of handles", Meanwhile::out_of_handles, Status::failed}}) {
        empty_directory();
        write_wide(at(target_name), old_content);
        const std::string typed = narrow(at(target_name));
        const Read read = read_as_stream(typed);
        ASSERT_TRUE(read.ok) << c.name;
        if (c.meanwhile == Meanwhile::times_changed) {
            const HANDLE other = CreateFileW(at(target_name).c_str(), FILE_WRITE_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            FILETIME long_ago = {0x12345678, 0x01d00000};
            EXPECT_TRUE(SetFileTime(other, nullptr, nullptr, &long_ago));
            CloseHandle(other);
        }
        const host_faults::Failure out_of_handles = {.on_call = 1, .error = ERROR_TOO_MANY_OPEN_FILES};
        // The first CreateFileA after the read is the open of the original.
        host_faults::Scripted create(host_faults::Call::create_file_a,
                                     c.meanwhile == Meanwhile::out_of_handles
                                         ? out_of_handles
                                         : host_faults::Failure{.on_call = 1000});
        platform::HandleKind kind;
        platform::Handle replacement = 0;
        EXPECT_EQ(platform::open_replacement(read.handle, typed.c_str(), read.identity, &replacement, &kind),
                  c.told)
            << c.name;
        EXPECT_GE(create.calls(), 1) << c.name;
        EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}})) << c.name;
    }
}

// Where the host cannot tell the file's final name (a redirector without
// normalized names, a name past what the host reports), there is no name to
// put a new file under, and no error of that kind lets the file be written
// in place: it is left exactly as it was, whatever the host says.
TEST_F(WindowsHost, AFileWhoseFinalNameIsUnknownIsLeftAlone) {
    for (DWORD error : std::vector<DWORD>{ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION, ERROR_ACCESS_DENIED,
                                          ERROR_INVALID_PARAMETER}) {
        empty_directory();
        write_wide(at(target_name), old_content);
        host_faults::Scripted final_name(host_faults::Call::get_final_path_name,
                                         {.from_then_on = true, .error = error});
        EXPECT_NE(replace(at(target_name), new_content), Status::ok) << error;
        EXPECT_GE(final_name.calls(), 1) << error;
        EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}})) << error;
    }
}

// Two files that ReFS numbers alike in 64 bits and apart in 128 are two
// files, even at the same size and times: the identity the replacement and
// the tree's once-only set go by holds all 128 bits.
TEST_F(WindowsHost, FilesNumberedApartOnlyIn128BitsAreTwoFiles) {
    write_wide(at("a.txt"), old_content);
    write_wide(at("b.txt"), old_content);
    const host_faults::ShownFileNumber a(L"a.txt", 0x1234, 1);
    const host_faults::ShownFileNumber b(L"b.txt", 0x1234, 2);
    platform::FileIdentity first;
    platform::FileIdentity second;
    platform::hold_interrupts();
    for (auto [name, identity] : {std::pair{"a.txt", &first}, std::pair{"b.txt", &second}}) {
        platform::Handle handle = 0;
        platform::HandleKind kind;
        ASSERT_EQ(platform::open_file(narrow(at(name)).c_str(), platform::Access::read, &handle, &kind), Status::ok);
        EXPECT_EQ(platform::identify_file(handle, identity), Status::ok);
        platform::close_file(handle);
    }
    platform::release_interrupts();
    EXPECT_EQ(first.index, second.index) << "both show the same 64-bit number";
    second.size = first.size;
    second.modified = first.modified;
    second.status_changed = first.status_changed;
    EXPECT_FALSE(platform::same_file_unchanged(first, second));
    EXPECT_TRUE(platform::same_file_unchanged(first, first));
}

// An encrypted original whose new file does not come out encrypted (a
// host without the service; on Windows, a create that asks for the system
// attribute too) is left alone: its content never goes to a plain file.
TEST_F(WindowsHost, AnEncryptedFileIsNeverWrittenToAPlainOne) {
    for (DWORD shown : std::vector<DWORD>{FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SYSTEM}) {
        empty_directory();
        write_wide(at(target_name), old_content);
        const host_faults::ShownAttributes encrypted(L"data.txt", shown);
        const host_faults::ScriptedEncryptionCopy copy({.shows_encrypted = false});
        EXPECT_NE(replace(at(target_name), new_content), Status::ok) << shown;
        EXPECT_EQ(copy.calls(), 1) << shown;
        EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}})) << shown;
    }
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An encrypted original's new file is made by the host's copy of the
// original's encryption, so every user the original is shared with can
// read the new content too: from the original's own final name to a new
// name beside it, which the copy itself creates, so nothing is written to
// the new file before it has that encryption.
TEST_F(WindowsHost, AnEncryptedFileKeepsEveryUserOfItsEncryption) {
    write_wide(at(target_name), old_content);
    const host_faults::ShownAttributes encrypted(L"data.txt", FILE_ATTRIBUTE_ENCRYPTED);
    const host_faults::ScriptedEncryptionCopy copy({});
    EXPECT_EQ(replace(at(target_name), new_content), Status::ok);
    EXPECT_EQ(listing(directory_), (Listing{{target_name, new_content}}));
    ASSERT_EQ(copy.calls(), 1);
    EXPECT_TRUE(ends_with(copy.source(), L"\\" + std::wstring(target_name.begin(), target_name.end())))
        << narrow(copy.source());
    const std::wstring destination = copy.destination();
    const std::size_t last = destination.rfind(L'\\');
    ASSERT_NE(last, std::wstring::npos);
    EXPECT_EQ(destination.substr(0, last), std::wstring(copy.source()).substr(0, last)) << "beside the file";
    EXPECT_EQ(destination.compare(last + 1, 9, L".rewrite-"), 0) << narrow(destination);
    EXPECT_EQ(copy.disposition(), static_cast<DWORD>(CREATE_NEW));
    EXPECT_TRUE(copy.destination_was_free());
}

// When the encryption cannot be copied, whatever the host says of why (even
// a refusal that elsewhere reads as a missing right, which would have the
// file written in place), the file is left exactly as it was, and a new file
// the copy made on its way goes with it. A file that another program put
// under the new name before it was opened is not the new file: it is left
// as it is, and so is the original.
TEST_F(WindowsHost, AnEncryptionThatCannotBeCopiedLeavesTheFileAlone) {
    struct Case {
        const char* name;
        host_faults::EncryptionCopy script;
        const char* left_beside;  // another program's file left under the new name, or none
    };
    const std::vector<Case> cases = {
        {"refused", {.error = ERROR_ACCESS_DENIED, .makes_file = false}, nullptr},
        {"refused once the new file is made", {.error = ERROR_ACCESS_DENIED}, nullptr},
        {"no such service", {.error = ERROR_NOT_SUPPORTED, .makes_file = false}, nullptr},
        {"an owner this user may not give", {.error = ERROR_INVALID_OWNER, .makes_file = false}, nullptr},
        {"another file put in its place", {.content = "another program's\r\n"}, "another program's\r\n"},
    };
    for (const Case& c : cases) {
        empty_directory();
        write_wide(at(target_name), old_content);
        const host_faults::ShownAttributes encrypted(L"data.txt", FILE_ATTRIBUTE_ENCRYPTED);
        const host_faults::ScriptedEncryptionCopy copy(c.script);
        EXPECT_NE(replace(at(target_name), new_content), Status::ok) << c.name;
        EXPECT_EQ(copy.calls(), 1) << c.name;
        Listing expected = {{target_name, old_content}};
        if (c.left_beside != nullptr) {
            const std::wstring destination = copy.destination();
            expected.emplace_back(narrow(destination.substr(destination.rfind(L'\\') + 1)), c.left_beside);
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(listing(directory_), expected) << c.name;
    }
    // Where the host has no such copy at all (the emulator has none), the
    // same.
    empty_directory();
    write_wide(at(target_name), old_content);
    const host_faults::ShownAttributes encrypted(L"data.txt", FILE_ATTRIBUTE_ENCRYPTED);
    EXPECT_NE(replace(at(target_name), new_content), Status::ok) << "without the host's copy";
    EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}})) << "without the host's copy";
}

}  // namespace
