// The Linux host's file services on real files: how names are qualified, and
// how the share mode, the handle kinds and the handle limit come out.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "platform/platform.h"
#include "platform/posix/posix_files.h"

namespace {

// A lease this process holds is broken by its own open for writing, and the
// kernel tells it so by SIGIO, which the host's handler takes.
class HostHandlers : public ::testing::Environment {
public:
    void SetUp() override { platform::arrange_interrupts(); }
};
const ::testing::Environment* const host_handlers =
    ::testing::AddGlobalTestEnvironment(new HostHandlers);

using platform::Access;
using platform::Handle;
using platform::HandleKind;
using platform::Status;

class PosixPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/rw-platform-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory_ = name;
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(directory_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_), 0);
        const std::string command = "rm -rf '" + directory_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // As another program writes: an open that breaks this process's own
    // lease is cut short by its signal, and tried again.
    static void make_file(const char* name, const std::string& bytes) {
        int fd;
        do {
            fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } while (fd < 0 && errno == EINTR);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // The names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* listing = opendir(directory_.c_str());
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(listing);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string directory_;
    char previous_[4096];
};

std::string qualified(const std::string& name, Status* status = nullptr) {
    char out[platform::qualified_name_size];
    const Status result = platform::qualify_name(name.c_str(), out, sizeof out);
    if (status != nullptr) *status = result;
    return result == Status::ok ? std::string(out) : std::string("<failed>");
}

TEST_F(PosixPlatform, NamesAreMadeAbsoluteWithoutChangingWhatTheyName) {
    const std::string here = directory_ + "/";
    EXPECT_EQ(qualified("a.txt"), here + "a.txt");
    EXPECT_EQ(qualified("a.txt/"), here + "a.txt");
    EXPECT_EQ(qualified("dir//"), here + "dir//");
    EXPECT_EQ(qualified("../x/./y"), here + "../x/./y");
    EXPECT_EQ(qualified("back\\slash"), here + "back\\slash");
    EXPECT_EQ(qualified("/abs/name"), "/abs/name");
    EXPECT_EQ(qualified("/abs/name/"), "/abs/name");
    EXPECT_EQ(qualified("/"), "/");
    EXPECT_EQ(qualified("//"), "//");
}

// One '/' after a file name is dropped, so the name still opens that file;
// behind another '/' it stays.
TEST_F(PosixPlatform, OneTrailingSeparatorAfterAFileNameIsDropped) {
    make_file("f", "content");
    EXPECT_EQ(qualified("f/"), directory_ + "/f");
    EXPECT_EQ(qualified("f//"), directory_ + "/f//");
    EXPECT_EQ(qualified("./f/"), directory_ + "/./f");
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(qualified("f/").c_str(), Access::read, &handle, &kind), Status::ok);
    char bytes[16];
    std::size_t got = 0;
    ASSERT_EQ(platform::read_file(handle, bytes, sizeof bytes, &got), Status::ok);
    EXPECT_EQ(std::string(bytes, got), "content");
    platform::close_file(handle);
}

TEST_F(PosixPlatform, QualifiedNameMustFitItsArea) {
    EXPECT_EQ(qualified("/" + std::string(258, 'n')).size(), 259u);
    EXPECT_EQ(qualified("/" + std::string(259, 'n')), "<failed>");
    const std::size_t room = 259 - directory_.size() - 1;
    EXPECT_EQ(qualified(std::string(room, 'n')).size(), 259u);
    EXPECT_EQ(qualified(std::string(room + 1, 'n')), "<failed>");
    // The dropped separator does not count.
    EXPECT_EQ(qualified(std::string(room, 'n') + "/").size(), 259u);
}

TEST_F(PosixPlatform, ReadersShareAndAWriterExcludesEveryone) {
    make_file("f", "content");
    const std::string name = directory_ + "/f";
    Handle first = 0;
    Handle second = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(name.c_str(), Access::read, &first, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::disk_file);
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &second, &kind), Status::ok);
    Handle writer = 0;
    EXPECT_EQ(platform::open_file(name.c_str(), Access::write, &writer, &kind), Status::sharing_conflict);
    EXPECT_EQ(read_whole_file(name), "content") << "a refused writer empties nothing";
    platform::close_file(first);
    platform::close_file(second);

    ASSERT_EQ(platform::open_file(name.c_str(), Access::write, &writer, &kind), Status::ok);
    EXPECT_EQ(read_whole_file(name), "");
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &first, &kind), Status::sharing_conflict);
    platform::close_file(writer);
}

TEST_F(PosixPlatform, KindsAndRefusals) {
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file("/dev/null", Access::read, &handle, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::character_device);
    platform::close_file(handle);
    ASSERT_EQ(mkfifo((directory_ + "/fifo").c_str(), 0644), 0);
    const int keep_open = open((directory_ + "/fifo").c_str(), O_RDWR);  // so opening does not wait
    ASSERT_EQ(platform::open_file((directory_ + "/fifo").c_str(), Access::read, &handle, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::pipe);
    platform::close_file(handle);
    close(keep_open);

    EXPECT_EQ(platform::open_file(directory_.c_str(), Access::read, &handle, &kind), Status::failed);
    EXPECT_EQ(platform::open_file(directory_.c_str(), Access::write, &handle, &kind), Status::failed);
    EXPECT_EQ(platform::open_file((directory_ + "/missing").c_str(), Access::read, &handle, &kind),
              Status::failed);
    EXPECT_EQ(access((directory_ + "/missing").c_str(), F_OK), -1);
}

TEST_F(PosixPlatform, NewFileIsCreatedWithTheUmaskAndNotInherited) {
    const mode_t previous = umask(027);
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file((directory_ + "/new").c_str(), Access::write, &handle, &kind), Status::ok);
    umask(previous);
    struct stat status;
    ASSERT_EQ(stat((directory_ + "/new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_TRUE(fcntl(static_cast<int>(handle), F_GETFD) & FD_CLOEXEC);
    platform::close_file(handle);
}

TEST_F(PosixPlatform, OutOfHandlesIsItsOwnResultAndMoreCanBeAskedFor) {
    make_file("f", "x");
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

// A read of the file, open, as a replacement is opened from.
struct OpenRead {
    Handle handle = 0;
    platform::FileIdentity identity;
};

OpenRead read_of(const std::string& name) {
    OpenRead read;
    HandleKind kind;
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &read.handle, &kind), Status::ok);
    EXPECT_EQ(platform::identify_file(read.handle, &read.identity), Status::ok);
    return read;
}

Status open_replacement_of(const std::string& name, const OpenRead& read, Handle* handle) {
    HandleKind kind;
    return platform::open_replacement(read.handle, name.c_str(), read.identity, handle, &kind);
}

// The replacement reaches only the file that was read, unchanged: another
// file under the name, a changed file or a missing name are left as they are,
// and nothing is created.
TEST_F(PosixPlatform, ReplacementOpensOnlyTheFileThatWasRead) {
    make_file("f", "content");
    const std::string name = directory_ + "/f";
    Handle handle = 0;

    const OpenRead before_change = read_of(name);
    make_file("f", "changed content");
    EXPECT_NE(open_replacement_of(name, before_change, &handle), Status::ok);

    const OpenRead of_old_file = read_of(name);
    ASSERT_EQ(rename(name.c_str(), (directory_ + "/moved").c_str()), 0);
    make_file("f", "another file");
    EXPECT_NE(open_replacement_of(name, of_old_file, &handle), Status::ok);
    EXPECT_EQ(read_whole_file(name), "another file");

    const OpenRead of_removed = read_of(name);
    ASSERT_EQ(unlink(name.c_str()), 0);
    EXPECT_NE(open_replacement_of(name, of_removed, &handle), Status::ok);
    EXPECT_EQ(access(name.c_str(), F_OK), -1) << "a replacement never creates the file";
    EXPECT_EQ(read_whole_file(directory_ + "/moved"), "changed content");
}

// Several replacements may be pending at once and commit together; only a
// pending replacement's handle commits, and only once.
TEST_F(PosixPlatform, ReplacementsPendingTogetherCommitTogether) {
    make_file("a", "old a");
    make_file("b", "old b");
    const std::string a = directory_ + "/a";
    const std::string b = directory_ + "/b";
    Handle handles[3] = {};
    ASSERT_EQ(open_replacement_of(a, read_of(a), &handles[0]), Status::ok);
    ASSERT_EQ(open_replacement_of(b, read_of(b), &handles[1]), Status::ok);
    HandleKind kind;
    ASSERT_EQ(platform::open_file("/dev/null", Access::read, &handles[2], &kind), Status::ok);

    std::size_t accepted = 0;
    ASSERT_EQ(platform::write_file(handles[0], "new a", 5, &accepted), Status::ok);
    ASSERT_EQ(platform::write_file(handles[1], "new b", 5, &accepted), Status::ok);
    EXPECT_EQ(read_whole_file(a), "old a") << "the old content stays until the commit";
    Status results[3] = {};
    platform::commit_replacements(handles, results, 3);
    EXPECT_EQ(results[0], Status::ok);
    EXPECT_EQ(results[1], Status::ok);
    EXPECT_EQ(results[2], Status::failed) << "a handle that is no replacement";
    EXPECT_EQ(read_whole_file(a), "new a");
    EXPECT_EQ(read_whole_file(b), "new b");
    EXPECT_EQ(platform::commit_replacement(handles[0]), Status::failed) << "committed once only";
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));

    // An abandoned one leaves the old content and nothing else.
    ASSERT_EQ(open_replacement_of(b, read_of(b), &handles[1]), Status::ok);
    platform::abandon_replacement(handles[1]);
    EXPECT_EQ(read_whole_file(b), "new b");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
}

// A read lease held from the read to the rename: another program that opens
// the file for writing in between, or holds it open for writing when it is
// read, keeps the file as it has it.
TEST_F(PosixPlatform, AnotherProgramsWriterKeepsTheFile) {
    make_file("f", "old");
    const std::string name = directory_ + "/f";
    Handle handle = 0;

    const OpenRead read = read_of(name);
    if (fcntl(static_cast<int>(read.handle), F_GETLEASE) != F_RDLCK) {
        platform::close_file(read.handle);
        GTEST_SKIP() << "no lease for this user here";
    }
    const int writer = open(name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
    EXPECT_EQ(open_replacement_of(name, read, &handle), Status::changed);
    if (writer >= 0) close(writer);

    const int holder = open(name.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(holder, 0);
    Handle refused = 0;
    HandleKind kind;
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &refused, &kind),
              Status::sharing_conflict);
    close(holder);
    EXPECT_EQ(read_whole_file(name), "old");
}

}  // namespace
