// How the built program replaces a real file: links, mode, owner and extended
// attributes come along, and nothing is left beside the file.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_support.h"

namespace {

TEST_F(TemporaryDirectoryTest, SymbolicLinkStaysALinkToTheRewrittenFile) {
    mkdir(path("real").c_str(), 0755);
    write_whole_file(path("real/target.txt"), old_content);
    ASSERT_EQ(symlink("real/target.txt", path("link.txt").c_str()), 0);
    EXPECT_SILENT_SUCCESS(rewrite({"link.txt"}));
    EXPECT_TRUE(S_ISLNK(status_of(path("link.txt")).st_mode));
    EXPECT_EQ(read_whole_file(path("real/target.txt")), new_content);
    EXPECT_EQ(directory_entries(directory_), (std::vector<std::string>{"link.txt", "real"}));
    EXPECT_EQ(directory_entries(path("real")), std::vector<std::string>{"target.txt"});
}

TEST_F(TemporaryDirectoryTest, HardLinkedFileIsWrittenInPlaceSoBothNamesShowIt) {
    write_whole_file(path("one.txt"), old_content);
    ASSERT_EQ(link(path("one.txt").c_str(), path("two.txt").c_str()), 0);
    const ino_t inode = status_of(path("one.txt")).st_ino;
    EXPECT_SILENT_SUCCESS(rewrite({"one.txt"}));
    EXPECT_EQ(read_whole_file(path("one.txt")), new_content);
    EXPECT_EQ(read_whole_file(path("two.txt")), new_content);
    EXPECT_EQ(status_of(path("two.txt")).st_ino, inode);
    EXPECT_EQ(directory_entries(directory_), (std::vector<std::string>{"one.txt", "two.txt"}));
}

TEST_F(TemporaryDirectoryTest, ModeOwnerAndAttributesComeAlong) {
    write_whole_file(path("kept.txt"), old_content);
    ASSERT_EQ(chmod(path("kept.txt").c_str(), 02640), 0);
    const bool can_chown = geteuid() == 0 && chown(path("kept.txt").c_str(), 65534, 65534) == 0;
    const bool has_xattr = setxattr(path("kept.txt").c_str(), "user.origin", "test", 4, 0) == 0;
    const ino_t inode = status_of(path("kept.txt")).st_ino;

    EXPECT_SILENT_SUCCESS(rewrite({"kept.txt"}));
    EXPECT_EQ(read_whole_file(path("kept.txt")), new_content);
    const struct stat after = status_of(path("kept.txt"));
    EXPECT_EQ(after.st_mode & 07777, 02640u);
    EXPECT_NE(after.st_ino, inode) << "a single-link file is replaced, not written in place";
    if (can_chown) {
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
    }
    if (has_xattr) {
        char value[16] = {};
        EXPECT_EQ(getxattr(path("kept.txt").c_str(), "user.origin", value, sizeof value), 4);
        EXPECT_STREQ(value, "test");
    }
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"kept.txt"});
}

TEST_F(TemporaryDirectoryTest, AccessControlListComesAlong) {
    if (std::system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0) {
        GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
    }
    write_whole_file(path("acl.txt"), old_content);
    const std::string set = "setfacl -m u:65534:rw '" + path("acl.txt") + "' 2>/dev/null";
    if (std::system(set.c_str()) != 0) GTEST_SKIP() << "this file system takes no ACLs";
    // Beside the test directory, so the listing of the directory stays clean.
    const std::string saved = directory_ + ".acl";
    const std::string get = "getfacl -cn '" + path("acl.txt") + "' > '" + saved + "' 2>/dev/null";
    ASSERT_EQ(std::system(get.c_str()), 0);
    const std::string before = read_whole_file(saved);
    EXPECT_SILENT_SUCCESS(rewrite({"acl.txt"}));
    EXPECT_EQ(read_whole_file(path("acl.txt")), new_content);
    ASSERT_EQ(std::system(get.c_str()), 0);
    EXPECT_EQ(read_whole_file(saved), before);
    EXPECT_NE(before.find("user:65534:rw-"), std::string::npos) << before;
    std::remove(saved.c_str());
}

// Writing a file clears its set-user-ID and set-group-ID bits unless the
// writer may keep them; a user who owns the file must still get them back.
TEST_F(TemporaryDirectoryTest, SpecialModeBitsSurviveARewriteByTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    for (mode_t mode : {02640u, 04750u, 06755u}) {
        write_whole_file(path("special.txt"), old_content);
        ASSERT_EQ(chown(path("special.txt").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(path("special.txt").c_str(), mode), 0);
        const ino_t inode = status_of(path("special.txt")).st_ino;
        EXPECT_SILENT_SUCCESS(rewrite({"special.txt"}, true));
        EXPECT_EQ(read_whole_file(path("special.txt")), new_content);
        const struct stat after = status_of(path("special.txt"));
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_NE(after.st_ino, inode);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"special.txt"});
        unlink(path("special.txt").c_str());
    }
}

// A directory that takes no new file: the file is still writable, so it is
// written in place.
TEST_F(TemporaryDirectoryTest, FileInADirectoryThatTakesNoNewFileIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    mkdir(path("locked").c_str(), 0755);
    write_whole_file(path("locked/open.txt"), old_content);
    chmod(path("locked/open.txt").c_str(), 0666);
    EXPECT_SILENT_SUCCESS(rewrite({"locked/open.txt"}, true));
    EXPECT_EQ(read_whole_file(path("locked/open.txt")), new_content);
    EXPECT_EQ(directory_entries(path("locked")), std::vector<std::string>{"open.txt"});
}

// Another user's file that this user may write but cannot give a new file
// the owner of: written in place, so the owner stays.
TEST_F(TemporaryDirectoryTest, OwnerThatCannotBeGivenKeepsTheFileInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    write_whole_file(path("rootfile.txt"), old_content);
    chmod(path("rootfile.txt").c_str(), 0666);
    EXPECT_SILENT_SUCCESS(rewrite({"rootfile.txt"}, true));
    EXPECT_EQ(read_whole_file(path("rootfile.txt")), new_content);
    EXPECT_EQ(status_of(path("rootfile.txt")).st_uid, 0u);
    EXPECT_EQ(status_of(path("rootfile.txt")).st_mode & 07777, 0666u);
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"rootfile.txt"});
}

TEST_F(TemporaryDirectoryTest, FifoIsWrittenInPlace) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    // A writer feeds the program the three lines and then reads what it
    // writes back through the same pipe.
    const pid_t feeder = start_program(
        {"sh", "-c", "printf 'HEADER01\\r\\n42\\r\\nABCDEFGHIJ\\r\\n' > fifo; cat fifo > out"},
        directory_);
    EXPECT_SILENT_SUCCESS(rewrite({"fifo"}));
    int status = 0;
    pid_t ended = 0;
    // Up to 30 s, however loaded the machine; it normally takes milliseconds.
    for (int i = 0; i < 1500 && ended == 0; ++i) {
        ended = waitpid(feeder, &status, WNOHANG);
        if (ended == 0) usleep(20000);
    }
    if (ended == 0) {
        // A feeder that never finished is ended here, so no process outlives
        // the test whatever the program did.
        kill(feeder, SIGKILL);
        waitpid(feeder, &status, 0);
        ADD_FAILURE() << "the feeder never got the rewritten lines";
    }
    EXPECT_EQ(read_whole_file(path("out")), new_content);
    EXPECT_TRUE(S_ISFIFO(status_of(path("fifo")).st_mode));
}

}  // namespace

namespace {

// Another opener of this program holds the file: a reader (shared lock) lets
// it be read but not rewritten; a writer (exclusive lock) keeps it from
// being opened at all.
TEST_F(TemporaryDirectoryTest, FileHeldByAnotherOpenerIsNotRewritten) {
    write_whole_file(path("held.txt"), old_content);
    for (int lock : {LOCK_SH, LOCK_EX}) {
        const int fd = open(path("held.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, lock), 0);
        EXPECT_SILENT_SUCCESS(rewrite({"held.txt"}));
        close(fd);
        EXPECT_EQ(read_whole_file(path("held.txt")), old_content);
    }
    EXPECT_SILENT_SUCCESS(rewrite({"held.txt"}));
    EXPECT_EQ(read_whole_file(path("held.txt")), new_content);
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"held.txt"});
}

}  // namespace

namespace {

// Durable once the program returns: the data is synced before the rename,
// and the directory after it, so a power cut cannot bring the old content
// back.
TEST_F(TemporaryDirectoryTest, DirectoryIsSyncedAfterTheRename) {
#ifdef REWRITE_PROGRAM_SANITIZED
    GTEST_SKIP() << "the sanitizers' run-time makes system calls of its own";
#endif
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace here";
    write_whole_file(path("durable.txt"), old_content);
    const std::string trace = directory_ + ".trace";
    const pid_t run = start_program({"strace", "-o", trace, "-qq", "-e", "trace=fsync,renameat,renameat2,rename",
                                     "{program}", "durable.txt"},
                                    directory_);
    EXPECT_EQ(wait_for_program(run).exit_status, 0);
    EXPECT_EQ(read_whole_file(path("durable.txt")), new_content);
    const std::string calls = read_whole_file(trace);
    std::remove(trace.c_str());
    const std::size_t first_sync = calls.find("fsync(");
    const std::size_t rename_at = calls.find("rename");
    const std::size_t second_sync = calls.find("fsync(", rename_at == std::string::npos ? 0 : rename_at);
    ASSERT_NE(first_sync, std::string::npos) << calls;
    ASSERT_NE(rename_at, std::string::npos) << calls;
    EXPECT_LT(first_sync, rename_at) << calls;
    EXPECT_NE(second_sync, std::string::npos) << "no sync of the directory after the rename:\n" << calls;
}

}  // namespace
