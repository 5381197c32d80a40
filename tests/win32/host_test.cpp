// What only the Windows host has, beside the suite every host runs
// (platform_test.cpp): the rename each way that puts a replacement in place.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
