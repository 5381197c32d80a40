// The file written is the file that was read, with exactly its rights, while
// another program moves things at the worst moment. The other program is the
// test: it feeds a pipe, swaps a link or rewrites the file while the run
// waits, where strace holds the run at one of its system calls.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

const std::string twice_rewritten = "HEADER01\r\n42\r\nABC\"\"DEFGHIJ\"\"\r\n";
const std::string other_content = "OTHER\r\nxx\r\nsomebody else's\r\n";

void write_all(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The run reads a pipe that a symbolic link leads to; before the pipe's last
// line comes, the link is pointed elsewhere. Whatever it now leads to is not
// what was read and is left alone; nothing is created.
TEST_F(TemporaryDirectoryTest, PipeBehindALinkThatMovesBeforeTheWriteIsNotFollowed) {
    enum class Move { to_victim, to_missing_name, pipe_removed };
    for (Move move : {Move::to_victim, Move::to_missing_name, Move::pipe_removed}) {
        SCOPED_TRACE(static_cast<int>(move));
        ASSERT_EQ(mkfifo(path("pipe").c_str(), 0666), 0);
        write_whole_file(path("victim.txt"), old_content);
        ASSERT_EQ(symlink("pipe", path("evil").c_str()), 0);
        const pid_t run = start_program({"{program}", "evil"}, directory_);
        const int writer = open(path("pipe").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // Two lines and part of the third: the run waits for the rest.
        write_all(writer, "HEADER01\r\n42\r\nABCDE");
        pause_ms(100);
        unlink(path("evil").c_str());
        if (move == Move::to_victim) {
            ASSERT_EQ(symlink("victim.txt", path("evil").c_str()), 0);
        }
        if (move == Move::to_missing_name) {
            ASSERT_EQ(symlink("missing.txt", path("evil").c_str()), 0);
        }
        if (move == Move::pipe_removed) {
            ASSERT_EQ(symlink("pipe", path("evil").c_str()), 0);
            unlink(path("pipe").c_str());
        }
        write_all(writer, "FGHIJ\r\n");
        close(writer);
        EXPECT_EQ(wait_for_program(run).exit_status, 0);
        EXPECT_EQ(read_whole_file(path("victim.txt")), old_content);
        EXPECT_FALSE(exists(path("missing.txt")));
        if (move == Move::pipe_removed) {
            EXPECT_FALSE(exists(path("pipe")));
        }
        std::vector<std::string> expected = {"evil", "victim.txt"};
        if (move != Move::pipe_removed) expected = {"evil", "pipe", "victim.txt"};
        EXPECT_EQ(directory_entries(directory_), expected);
        std::system(("rm -f '" + path("pipe") + "' '" + path("evil") + "'").c_str());
    }
}

// The link is pointed at another file after the file was read and locked
// for writing: the rename must not put the new file, with the first file's
// owner and mode, over the second. The name no longer leads to the file
// that was read, so nothing is replaced.
TEST_F(TemporaryDirectoryTest, LinkSwappedAfterTheLockReplacesNothing) {
    if (!why_no_holding().empty()) GTEST_SKIP() << why_no_holding();
    write_whole_file(path("mine.txt"), old_content);
    ASSERT_EQ(chmod(path("mine.txt").c_str(), 0666), 0);
    write_whole_file(path("victim.txt"), other_content);
    ASSERT_EQ(chmod(path("victim.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink("mine.txt", path("evil").c_str()), 0);
    // The second flock makes the read's lock the write's.
    const pid_t run = start_program(held_at("flock", 2, 1500, "evil"), directory_);
    ASSERT_TRUE(wait_until_held(run, SYS_flock));
    ASSERT_EQ(rename(path("evil").c_str(), path("evil.old").c_str()), 0);
    ASSERT_EQ(symlink("victim.txt", path("evil").c_str()), 0);
    unlink(path("evil.old").c_str());
    EXPECT_EQ(wait_for_program(run).exit_status, 0);
    EXPECT_EQ(read_whole_file(path("victim.txt")), other_content);
    EXPECT_EQ(status_of(path("victim.txt")).st_mode & 07777, 0600u);
    EXPECT_EQ(read_whole_file(path("mine.txt")), old_content);
    EXPECT_EQ(status_of(path("mine.txt")).st_mode & 07777, 0666u);
    EXPECT_EQ(directory_entries(directory_),
              (std::vector<std::string>{"evil", "mine.txt", "victim.txt"}));
}

// A run holds the file from its read to its rename: two other runs that
// come while it is held between its read and its write leave the file
// alone, and the held run rewrites it once, from what it read.
TEST_F(TemporaryDirectoryTest, RunHeldBetweenReadAndWriteKeepsOtherRunsOff) {
    if (!why_no_holding().empty()) GTEST_SKIP() << why_no_holding();
    for (bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "written in place" : "replaced");
        write_whole_file(path("data.txt"), old_content);
        if (hard_linked) {
            ASSERT_EQ(link(path("data.txt").c_str(), path("other.txt").c_str()), 0);
        }
        // The only read is the read stream's.
        const pid_t run = start_program(held_at("read", 1, 1500, "data.txt"), directory_);
        ASSERT_TRUE(wait_until_held(run, SYS_read));
        EXPECT_SILENT_SUCCESS(rewrite({"data.txt"}));
        EXPECT_SILENT_SUCCESS(rewrite({"data.txt"}));
        EXPECT_EQ(read_whole_file(path("data.txt")), old_content) << "another run wrote it";
        EXPECT_EQ(wait_for_program(run).exit_status, 0);
        EXPECT_EQ(read_whole_file(path("data.txt")), new_content);
        unlink(path("data.txt").c_str());
        unlink(path("other.txt").c_str());
        EXPECT_TRUE(directory_entries(directory_).empty());
    }
}

// A directory's default ACL would give a new file an access ACL that the
// original never had: the new file carries exactly the original's.
TEST_F(TemporaryDirectoryTest, DefaultAccessControlListOfTheDirectoryIsNotInherited) {
    if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is missing";
    mkdir(path("shared").c_str(), 0755);
    const std::string set_default = "setfacl -d -m u:65534:rwx '" + path("shared") + "' 2>/dev/null";
    if (std::system(set_default.c_str()) != 0) GTEST_SKIP() << "this file system takes no ACLs";
    const std::string file = path("shared/private.txt");
    write_whole_file(file, old_content);
    ASSERT_EQ(std::system(("setfacl -b '" + file + "'").c_str()), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_LT(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);

    EXPECT_SILENT_SUCCESS(rewrite({"shared/private.txt"}));
    EXPECT_EQ(read_whole_file(file), new_content);
    EXPECT_LT(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "the new file gained an access ACL";
    EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
}

// A file capability in its kernel form: revision 2, effective, with one
// permitted capability.
std::string capability_value() {
    const unsigned char bytes[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0, 0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string capability_of(const std::string& file) {
    char value[64];
    const ssize_t length = getxattr(file.c_str(), "security.capability", value, sizeof value);
    return length < 0 ? std::string() : std::string(value, static_cast<std::size_t>(length));
}

// Writing clears set-ID bits and file capabilities; on either path, a user
// who may give them back does.
TEST_F(TemporaryDirectoryTest, SetIdBitsAndCapabilitiesSurviveOnBothPaths) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set a file capability";
    for (bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "written in place" : "replaced");
        const std::string file = path("tool.txt");
        write_whole_file(file, old_content);
        if (hard_linked) {
            ASSERT_EQ(link(file.c_str(), path("alias.txt").c_str()), 0);
        }
        const std::string capability = capability_value();
        if (setxattr(file.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0) {
            GTEST_SKIP() << "this file system takes no file capabilities";
        }
        ASSERT_EQ(chmod(file.c_str(), 06755), 0);
        EXPECT_SILENT_SUCCESS(rewrite({"tool.txt"}));
        EXPECT_EQ(read_whole_file(file), new_content);
        EXPECT_EQ(status_of(file).st_mode & 07777, 06755u);
        EXPECT_EQ(capability_of(file), capability);
        unlink(file.c_str());
        unlink(path("alias.txt").c_str());
    }
}

// In place, a set-group-ID bit that this user could not give back after the
// write: the file is left as it is rather than rewritten without it.
TEST_F(TemporaryDirectoryTest, InPlaceFileWhosePrivilegesCouldNotBeGivenBackIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    const std::string file = path("shared.txt");
    write_whole_file(file, old_content);
    ASSERT_EQ(link(file.c_str(), path("alias.txt").c_str()), 0);
    ASSERT_EQ(chmod(file.c_str(), 02777), 0);
    EXPECT_SILENT_SUCCESS(rewrite({"shared.txt"}, true));
    EXPECT_EQ(read_whole_file(file), old_content);
    EXPECT_EQ(status_of(file).st_mode & 07777, 02777u);
}

int inode_flags(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}

// The inode flags are the user's choices about the file and come along to
// the new one: synchronous, no-dump and no-atime; secure deletion and
// undeletable, which ext4 keeps without acting on them. Each set where this
// file system lets it be set.
TEST_F(TemporaryDirectoryTest, InodeFlagsComeAlong) {
    const int flag_sets[] = {FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL, FS_SECRM_FL | FS_UNRM_FL};
    int tried = 0;
    for (const int chosen : flag_sets) {
        const std::string file = path("flagged.txt");
        write_whole_file(file, old_content);
        const int fd = open(file.c_str(), O_RDONLY);
        int flags = 0;
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
        flags |= chosen;
        const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        if (!set) continue;
        ++tried;
        const ino_t inode = status_of(file).st_ino;
        EXPECT_SILENT_SUCCESS(rewrite({"flagged.txt"}));
        EXPECT_EQ(read_whole_file(file), new_content);
        EXPECT_NE(status_of(file).st_ino, inode);
        EXPECT_EQ(inode_flags(file) & chosen, chosen) << "flags " << std::hex << chosen;
    }
    if (tried == 0) GTEST_SKIP() << "these inode flags cannot be set here";
}

// A file under another program's lease is left alone at once, without
// waiting for the lease to be broken; the tree program, named the file or
// its directory, tells it as in use.
TEST_F(TemporaryDirectoryTest, FileUnderALeaseIsLeftAloneWithoutWaiting) {
    const std::string file = path("leased.txt");
    write_whole_file(file, old_content);
    // A write lease: the holder is told of any other open, which must give
    // way within the kernel's lease-break time.
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // The lease holder is told of a breaking open by SIGIO, which would end
    // the test.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &previous);
    if (fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        close(holder);
        sigaction(SIGIO, &previous, nullptr);
        GTEST_SKIP() << "leases are not available here";
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_SILENT_SUCCESS(rewrite({"leased.txt"}));
    const auto took = std::chrono::steady_clock::now() - started;
    for (const char* named : {"leased.txt", "."}) {
        const RunResult tree = run_tree_program({"-v", named}, RunOptions{directory_, false, -1});
        EXPECT_EQ(tree.exit_status, 1) << named;
        EXPECT_NE(tree.out.find("left-alone\tin-use\t"), std::string::npos) << named << ": " << tree.out;
    }
    fcntl(holder, F_SETLEASE, F_UNLCK);
    close(holder);
    sigaction(SIGIO, &previous, nullptr);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(read_whole_file(file), old_content);
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"leased.txt"});
}

}  // namespace
