// What only the Linux host has, beside the suite every host runs
// (platform_test.cpp): its own forms of a name, a FIFO, the umask and the
// handle limit.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_test_files.h"

namespace {

using platform::Access;
using platform::Handle;
using platform::HandleKind;
using platform::Status;

class PosixPlatform : public ::testing::Test {
protected:
    void SetUp() override { directory_ = host_files::enter_new_directory(); }
    void TearDown() override { host_files::leave_and_remove(directory_); }
    std::string directory_;
};

std::string qualified(const std::string& name) {
    char out[platform::qualified_name_size];
    return platform::qualify_name(name.c_str(), out, sizeof out) == Status::ok ? std::string(out)
                                                                               : std::string("<failed>");
}

// Only the current directory is put before a relative name, and one '/'
// after a file name dropped; nothing else of it changes, so every name
// still leads where it led.
TEST_F(PosixPlatform, NamesKeepEveryOtherSeparatorAndDot) {
    const std::string here = directory_ + "/";
    host_files::make_file("f", "content");
    struct Case {
        const char* name;
        std::string qualified;
    };
    const std::vector<Case> cases = {
        {"dir//", here + "dir//"},
        {"../x/./y", here + "../x/./y"},
        {"back\\slash", here + "back\\slash"},
        {"/abs/name/", "/abs/name"},
        {"/", "/"},
        {"//", "//"},
        {"f//", here + "f//"},
        {"./f/", here + "./f"},
    };
    for (const Case& c : cases) EXPECT_EQ(qualified(c.name), c.qualified) << c.name;
}

TEST_F(PosixPlatform, AFifoOpensAsAPipe) {
    const std::string fifo = directory_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int keep_open = open(fifo.c_str(), O_RDWR);  // so opening does not wait
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(fifo.c_str(), Access::read, &handle, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::pipe);
    platform::close_file(handle);
    close(keep_open);
}

// A directory or a missing file is refused as a plain failure, not as a
// missing right or a conflict.
TEST_F(PosixPlatform, ADirectoryOrAMissingFileIsAPlainFailure) {
    Handle handle = 0;
    HandleKind kind;
    EXPECT_EQ(platform::open_file(directory_.c_str(), Access::read, &handle, &kind), Status::failed);
    EXPECT_EQ(platform::open_file(directory_.c_str(), Access::write, &handle, &kind), Status::failed);
    EXPECT_EQ(platform::open_file((directory_ + "/missing").c_str(), Access::read, &handle, &kind),
              Status::failed);
}

TEST_F(PosixPlatform, NewFileIsCreatedWithTheUmask) {
    const mode_t previous = umask(027);
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file((directory_ + "/new").c_str(), Access::write, &handle, &kind), Status::ok);
    umask(previous);
    struct stat status;
    ASSERT_EQ(stat((directory_ + "/new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    platform::close_file(handle);
}

TEST_F(PosixPlatform, OutOfHandlesIsItsOwnResultAndMoreCanBeAskedFor) {
    host_files::make_file("f", "x");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Use up every handle under a low limit.
    struct rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> used;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) used.push_back(fd);
    Handle handle = 0;
    HandleKind kind;
    const std::string name = directory_ + "/f";
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &handle, &kind), Status::too_many_open_files);
    EXPECT_EQ(platform::add_file_handles(64), Status::ok);
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &handle, &kind), Status::ok);
    platform::close_file(handle);
    for (int fd : used) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
