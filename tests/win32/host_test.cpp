// The Windows host's own services on real files, without the program: the
// rename each way, and the rules of a replacement's open and commit.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/put_in_place.h"
#include "wide_file_bytes.h"

namespace {


const std::string old_content = "old content\r\n";
const std::string new_content = "new content\r\n";
const std::string other_content = "another program's file\r\n";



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
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        plain_directory_ = std::wstring(temp) + L"rw-host-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount());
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
    std::string plain(const std::string& name) const { return narrow(plain_directory_) + "\\" + name; }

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

// --- a replacement's open and commit ---------------------------------------

// A read of the file, open, as a replacement is opened from.
struct OpenRead {
    platform::Handle handle = 0;
    platform::FileIdentity identity;
};

OpenRead read_of(const std::string& name) {
    OpenRead read;
    platform::HandleKind kind;
    EXPECT_EQ(platform::open_file(name.c_str(), platform::Access::read, &read.handle, &kind), platform::Status::ok);
    EXPECT_EQ(platform::identify_file(read.handle, &read.identity), platform::Status::ok);
    return read;
}

platform::Status open_replacement_of(const std::string& name, const OpenRead& read, platform::Handle* handle) {
    platform::HandleKind kind;
    return platform::open_replacement(read.handle, name.c_str(), read.identity, handle, &kind);
}

platform::Status replace_with(const std::string& name, const OpenRead& read, const std::string& bytes) {
    platform::Handle handle = 0;
    const platform::Status opened = open_replacement_of(name, read, &handle);
    if (opened != platform::Status::ok) return opened;
    std::size_t accepted = 0;
    platform::write_file(handle, bytes.data(), bytes.size(), &accepted);
    return platform::commit_replacement(handle);
}

// Whether another program could open the file for writing now.
bool another_writer_gets_in(const std::wstring& name) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// While the read holds the file, nobody else writes, replaces or removes
// it, and the replacement puts its new content in place.
TEST_F(WindowsHost, TheReadHoldsTheFileUntilTheReplacement) {
    struct Case {
        const char* name;
        bool (*change)(const std::wstring& target, const std::wstring& directory);
    };
    const std::vector<Case> cases = {
        {"written", [](const std::wstring& target, const std::wstring&) { return another_writer_gets_in(target); }},
        {"another file put under the name",
         [](const std::wstring& target, const std::wstring& directory) {
             write_wide(directory + L"\\other", other_content);
             const bool moved =
                 MoveFileExW((directory + L"\\other").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
             DeleteFileW((directory + L"\\other").c_str());
             return moved;
         }},
        {"removed", [](const std::wstring& target, const std::wstring&) { return DeleteFileW(target.c_str()) != 0; }},
    };
    for (const Case& c : cases) {
        empty_directory();
        write_wide(at(target_name), old_content);
        const OpenRead read = read_of(plain(target_name));
        EXPECT_FALSE(c.change(at(target_name), directory_)) << c.name;
        EXPECT_EQ(replace_with(plain(target_name), read, new_content), platform::Status::ok) << c.name;
        EXPECT_EQ(listing(directory_), (Listing{{target_name, new_content}})) << c.name;
    }
}

TEST_F(WindowsHost, OneReplacementAtATimeAndOnlyItsHandleCommits) {
    write_wide(at(target_name), old_content);
    write_wide(at("other.txt"), other_content);
    platform::Handle pending = 0;
    platform::HandleKind kind;
    ASSERT_EQ(open_replacement_of(plain(target_name), read_of(plain(target_name)), &pending), platform::Status::ok);
    platform::Handle second = 0;
    EXPECT_NE(open_replacement_of(plain("other.txt"), read_of(plain("other.txt")), &second), platform::Status::ok);

    platform::Handle stranger = 0;
    ASSERT_EQ(platform::open_file(plain("other.txt").c_str(), platform::Access::read, &stranger, &kind),
              platform::Status::ok);
    EXPECT_NE(platform::commit_replacement(stranger), platform::Status::ok);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(reinterpret_cast<HANDLE>(stranger), &flags)) << "the handle is closed";

    std::size_t accepted = 0;
    platform::write_file(pending, new_content.data(), new_content.size(), &accepted);
    EXPECT_EQ(platform::commit_replacement(pending), platform::Status::ok);
    EXPECT_EQ(listing(directory_), (Listing{{target_name, new_content}, {"other.txt", other_content}}));
}

TEST_F(WindowsHost, AnAbandonedReplacementLeavesNothingBehind) {
    write_wide(at(target_name), old_content);
    platform::Handle handle = 0;
    ASSERT_EQ(open_replacement_of(plain(target_name), read_of(plain(target_name)), &handle), platform::Status::ok);
    std::size_t accepted = 0;
    platform::write_file(handle, new_content.data(), new_content.size(), &accepted);
    platform::abandon_replacement(handle);
    EXPECT_EQ(listing(directory_), (Listing{{target_name, old_content}}));
    // The next replacement may begin.
    EXPECT_EQ(replace_with(plain(target_name), read_of(plain(target_name)), new_content), platform::Status::ok);
}

}  // namespace
