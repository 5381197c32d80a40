// The platform suite's files on Linux. Another program may write, rename
// and remove a file this process reads; the replacement finds out.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "file_bytes.h"
#include "platform/posix/posix_files.h"
#include "platform_test_files.h"

namespace {

// A lease this process holds is broken by its own open for writing, and the
// kernel tells it so by SIGIO, which the host's handler takes.
class HostHandlers : public ::testing::Environment {
public:
    // Runs once before the first test, so the handler stands before any test can break a lease;
    // SIGIO left at its default action would end the whole test process.
    void SetUp() override { platform::arrange_interrupts(); }
};
// Registered while globals are initialized, before the tests are run. GoogleTest owns the object
// and deletes it, so nothing here may.
const ::testing::Environment* const host_handlers = ::testing::AddGlobalTestEnvironment(new HostHandlers);

// Written by enter_new_directory and read by leave_and_remove; with a single slot the two must be
// called in pairs and cannot nest.
char previous_directory[4096];

// An open that breaks this process's own lease is cut short by its signal,
// and tried again.
int open_as_another_program(const std::string& name, int flags) {
    int fd;
    do {
        fd = open(name.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

namespace host_files {

const std::string separator = "/";
const std::string root = "/";
const std::string null_device = "/dev/null";
const int pending_at_once = platform::max_pending_replacements;
const bool read_holds_the_file = false;

std::string enter_new_directory() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/rw-platform-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    EXPECT_NE(getcwd(previous_directory, sizeof previous_directory), nullptr);
    EXPECT_EQ(chdir(name), 0);
    return name;
}

void leave_and_remove(const std::string& directory) {
    // Step out first: a process left standing in a removed directory has no working directory, and
    // the next getcwd would fail.
    EXPECT_EQ(chdir(previous_directory), 0);
    const std::string command = "rm -rf '" + directory + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

void make_file(const std::string& name, const std::string& bytes) {
    const int fd = open_as_another_program(name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::string read_back(const std::string& name) {
    if (access(name.c_str(), F_OK) != 0) return "<missing>";
    return read_whole_file(name);
}

Listing listing(const std::string& directory) {
    Listing found;
    DIR* entries = opendir(directory.c_str());
    if (entries == nullptr) return found;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") found.emplace_back(name, read_back(directory + "/" + name));
    }
    closedir(entries);
    // readdir gives no fixed order; sorting by name lets two listings be compared directly.
    std::sort(found.begin(), found.end());
    return found;
}

bool write_as_another_program(const std::string& name, const std::string& bytes) {
    make_file(name, bytes);
    return true;
}

bool open_for_writing_as_another_program(const std::string& name) {
    // Without O_TRUNC and without a write the content stays as it was; only the open itself is
    // tried.
    const int fd = open_as_another_program(name, O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool rename_another_file_over(const std::string& name, const std::string& bytes) {
    const std::string other = name + ".other";
    make_file(other, bytes);
    // The name now leads to another file, while a handle opened earlier still reads the old one;
    // make_file alone would truncate and refill the same file.
    return rename(other.c_str(), name.c_str()) == 0;
}

bool move_aside_and_make_another(const std::string& name, const std::string& aside, const std::string& bytes) {
    if (rename(name.c_str(), aside.c_str()) != 0) return false;
    make_file(name, bytes);
    return true;
}

bool remove_as_another_program(const std::string& name) { return unlink(name.c_str()) == 0; }

Holder hold_open_for_writing(const std::string& name) {
    const int fd = open_as_another_program(name, O_WRONLY | O_APPEND);
    EXPECT_GE(fd, 0) << name;
    return fd;
}

void let_go(Holder holder) { close(static_cast<int>(holder)); }

bool read_is_guarded(platform::Handle read) { return fcntl(static_cast<int>(read), F_GETLEASE) == F_RDLCK; }

bool is_open(platform::Handle handle) { return fcntl(static_cast<int>(handle), F_GETFD) != -1; }

bool is_inherited(platform::Handle handle) {
    // On a closed handle fcntl gives -1, which has every bit set, so the answer is false.
    return (fcntl(static_cast<int>(handle), F_GETFD) & FD_CLOEXEC) == 0;
}

}  // namespace host_files
