// The platform suite's files on Windows. The read's share mode keeps every
// other program from writing, renaming or removing the file; each change
// below is tried as another program would, and tells whether it got in.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform_test_files.h"

namespace {

// Plays the part of a second program through direct Win32 calls, so a suite can see what an open
// stream lets others do. The changes made as another program answer false when Windows refuses
// them, while the set-up helpers report trouble as test failures. enter_new_directory saves the
// current directory in previous_directory and leave_and_remove returns to it. That one buffer
// holds a single level, so the two calls must come in pairs and not be nested.
char previous_directory[MAX_PATH];
unsigned directories_made = 0;

HANDLE open_as_another_program(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileA(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A fresh handle writes from offset 0, and SetEndOfFile then cuts the file where the write
// stopped: 3 bytes over a 10-byte file leave 3, even when the open did not truncate.
bool write_all(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size() && SetEndOfFile(file);
}

}  // namespace

namespace host_files {

const std::string separator = "\\";
const std::string root = "C:\\";
const std::string null_device = "\\\\.\\NUL";
const int pending_at_once = 1;
const bool read_holds_the_file = true;

std::string enter_new_directory() {
    char temporary[MAX_PATH];
    EXPECT_NE(GetTempPathA(MAX_PATH, temporary), 0u);
    // GetTempPathA ends its result with a backslash, so none is added. The process id and counter
    // keep names apart, the first ending in "-1".
    const std::string made = std::string(temporary) + "rw-platform-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++directories_made);
    EXPECT_TRUE(CreateDirectoryA(made.c_str(), nullptr)) << made;
    char full[MAX_PATH];
    // Resolved before the current directory changes, since a relative name would afterwards be
    // looked up from the new place.
    EXPECT_NE(GetFullPathNameA(made.c_str(), MAX_PATH, full, nullptr), 0u);
    EXPECT_NE(GetCurrentDirectoryA(MAX_PATH, previous_directory), 0u);
    EXPECT_TRUE(SetCurrentDirectoryA(full));
    return full;
}

void leave_and_remove(const std::string& directory) {
    // Windows will not remove a directory that is a process's current one, so step out first.
    EXPECT_TRUE(SetCurrentDirectoryA(previous_directory));
    for (const auto& entry : listing(directory)) {
        const std::string name = directory + "\\" + entry.first;
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(DeleteFileA(name.c_str())) << name;
    }
    EXPECT_TRUE(RemoveDirectoryA(directory.c_str())) << directory;
}

void make_file(const std::string& name, const std::string& bytes) {
    // Share mode 0 keeps others out until the bytes are in, and CREATE_ALWAYS empties a file that
    // already exists.
    const HANDLE file = open_as_another_program(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    EXPECT_TRUE(write_all(file, bytes));
    CloseHandle(file);
}

std::string read_back(const std::string& name) {
    // Sharing everything lets this read open beside a handle that is still writing, provided that
    // handle shares reading.
    const HANDLE file = open_as_another_program(name, GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    // Any failed open ends here, a sharing conflict included. A subdirectory does too, so listing
    // shows it with this text as its content.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

Listing listing(const std::string& directory) {
    Listing found;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") found.emplace_back(name, read_back(directory + "\\" + name));
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    // The order of a search depends on the file system; sorting lets listings be compared
    // directly.
    std::sort(found.begin(), found.end());
    return found;
}

bool write_as_another_program(const std::string& name, const std::string& bytes) {
    // This open shares reading and writing itself, so a refusal comes from what the other handle
    // withholds. OPEN_EXISTING makes a missing file answer false instead of creating it.
    const HANDLE file = open_as_another_program(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool written = write_all(file, bytes);
    CloseHandle(file);
    return written;
}

// Asks for write access and closes again without changing a byte, so the content stays as it was.
bool open_for_writing_as_another_program(const std::string& name) {
    const HANDLE file = open_as_another_program(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool rename_another_file_over(const std::string& name, const std::string& bytes) {
    const std::string other = name + ".other";
    make_file(other, bytes);
    const bool moved = MoveFileExA(other.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // A refused rename leaves the ".other" file behind; removing it keeps it out of later
    // listings.
    if (!moved) DeleteFileA(other.c_str());
    return moved;
}

bool move_aside_and_make_another(const std::string& name, const std::string& aside, const std::string& bytes) {
    // The move must succeed before make_file runs, or CREATE_ALWAYS would overwrite the original.
    // With no flags, an existing file at aside also makes it fail.
    if (!MoveFileExA(name.c_str(), aside.c_str(), 0)) return false;
    make_file(name, bytes);
    return true;
}

bool remove_as_another_program(const std::string& name) { return DeleteFileA(name.c_str()) != 0; }

// The handle stays open until let_go gets it. Deletion is not shared, so meanwhile others can
// neither delete nor rename the file.
Holder hold_open_for_writing(const std::string& name) {
    const HANDLE file = open_as_another_program(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
    return reinterpret_cast<Holder>(file);
}

void let_go(Holder holder) { CloseHandle(reinterpret_cast<HANDLE>(holder)); }

bool read_is_guarded(platform::Handle) { return true; }

// The query fails for a value that is not an open handle in this process. A closed value that
// Windows has given out again counts as open.
bool is_open(platform::Handle handle) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

// A closed handle also answers false, so pair this with is_open to show that an open handle is not
// inherited.
bool is_inherited(platform::Handle handle) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace host_files
