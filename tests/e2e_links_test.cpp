// Root runs the program over a tree that belongs to another user (nobody),
// who may put links, devices and a false /proc in its way. A link that
// someone else could have aimed is not followed, a disk is never written and
// the new file is named only through a real /proc; the links a user makes to
// their own files, root's links and /dev/stdin still work, the link kept.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// Would be cut to three mangled lines if it were rewritten.
const std::string accounts =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n"
    "sys:x:3:3:sys:/dev:/usr/sbin/nologin\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

constexpr uid_t nobody = 65534;
constexpr uid_t daemon_user = 1;

std::string link_text(const std::string& path) {
    char text[4096];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

std::string shell_word(const std::string& word) { return "'" + word + "'"; }

// The tree is nobody's; what lies beside it is root's.
class LinkRuleTest : public TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a tree of another user's";
        tree_ = path("tree");
        ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
        ASSERT_EQ(chown(tree_.c_str(), nobody, nobody), 0);
    }

    std::string in_tree(const std::string& name) const { return tree_ + "/" + name; }

    static void file_of(uid_t owner, const std::string& file, const std::string& bytes) {
        write_whole_file(file, bytes);
        ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
    }

    static void link_of(uid_t owner, const std::string& target, const std::string& link) {
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
    }

    std::string tree_;
};

// `find -type f` lists only the regular file `notes `; the name rule drops
// its blank, and `notes` is nobody's link to a root file outside the tree.
TEST_F(LinkRuleTest, TrailingBlankFileBesideALinkOutOfTheTree) {
    file_of(0, path("passwd"), accounts);
    file_of(nobody, in_tree("notes "), old_content);
    link_of(nobody, path("passwd"), in_tree("notes"));
    const std::string command = "cd " + shell_word(directory_) +
                                " && find tree -type f -print0 | xargs -0 -n1 " +
                                shell_word(REWRITE_PROGRAM) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_whole_file(path("passwd")), accounts);
    EXPECT_EQ(read_whole_file(in_tree("notes ")), old_content);
    EXPECT_EQ(link_text(in_tree("notes")), path("passwd"));
}

// Nobody's links, as the last name or on the way, to what is not nobody's.
TEST_F(LinkRuleTest, LinksThatAnotherUserAimedAreNotFollowed) {
    file_of(daemon_user, path("daemon.txt"), old_content);
    ASSERT_EQ(mkdir(path("root-only").c_str(), 0755), 0);
    file_of(0, path("root-only/data.txt"), old_content);
    file_of(0, path("root.txt"), old_content);
    link_of(0, "root.txt", path("root-link"));
    struct Case {
        const char* what;
        std::string target;  // of nobody's link in the tree
        std::string name;    // handed to the program
        std::string victim;
    };
    const std::vector<Case> cases = {
        {"a link to another user's file", path("daemon.txt"), "tree/link", path("daemon.txt")},
        {"a directory link into a root-owned directory", path("root-only"),
         "tree/link/data.txt", path("root-only/data.txt")},
        {"a link to root's link to root's file", path("root-link"), "tree/link", path("root.txt")},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        link_of(nobody, one.target, in_tree("link"));
        EXPECT_SILENT_SUCCESS(rewrite({one.name}));
        EXPECT_EQ(read_whole_file(one.victim), old_content);
        EXPECT_EQ(link_text(in_tree("link")), one.target);
        unlink(in_tree("link").c_str());
    }
}

// The run is held while nobody puts a link to a root-owned directory where
// their own directory was: before the read, and between the read and the
// write.
TEST_F(LinkRuleTest, DirectorySwappedForALinkWhileTheRunIsHeld) {
    if (!why_no_holding().empty()) GTEST_SKIP() << why_no_holding();
    ASSERT_EQ(mkdir(path("root-only").c_str(), 0755), 0);
    struct Hold {
        const char* when;
        int getcwd_call;
    };
    // The name is relative, so each open begins with a getcwd: the first
    // comes before the read, the second between the read and the write.
    for (const Hold& hold : {Hold{"before the read", 1}, Hold{"between the read and the write", 2}}) {
        SCOPED_TRACE(hold.when);
        file_of(0, path("root-only/data.txt"), old_content);
        ASSERT_EQ(mkdir(in_tree("sub").c_str(), 0755), 0);
        ASSERT_EQ(chown(in_tree("sub").c_str(), nobody, nobody), 0);
        file_of(nobody, in_tree("sub/data.txt"), old_content);
        const pid_t run =
            start_program(held_at("getcwd", hold.getcwd_call, 1500, "tree/sub/data.txt"), directory_);
        ASSERT_TRUE(wait_until_held(run, SYS_getcwd));
        ASSERT_EQ(rename(in_tree("sub").c_str(), in_tree("sub.old").c_str()), 0);
        link_of(nobody, path("root-only"), in_tree("sub"));
        EXPECT_EQ(wait_for_program(run).exit_status, 0);
        EXPECT_EQ(read_whole_file(path("root-only/data.txt")), old_content);
        EXPECT_EQ(directory_entries(path("root-only")), std::vector<std::string>{"data.txt"});
        std::system(("rm -rf " + shell_word(in_tree("sub")) + " " + shell_word(in_tree("sub.old"))).c_str());
    }
}

// A disk is never written: not through nobody's link, not through root's,
// not by its own name.
TEST_F(LinkRuleTest, LinkToALoopBlockDeviceIsLeftAlone) {
    const std::string image = path("disk.img");
    write_whole_file(image, old_content + std::string(65536 - old_content.size(), '\0'));
    const std::string attach = "losetup -f --show " + shell_word(image) + " 2>/dev/null";
    FILE* answer = popen(attach.c_str(), "r");
    char device[64] = {};
    const bool attached = answer != nullptr && fgets(device, sizeof device, answer) != nullptr;
    if (answer != nullptr) pclose(answer);
    if (!attached) GTEST_SKIP() << "no loop device can be attached here";
    const std::string disk = std::string(device).substr(0, std::string(device).find('\n'));
    link_of(nobody, disk, in_tree("disk"));
    link_of(0, disk, path("root-disk"));
    for (const std::string& name : {std::string("tree/disk"), std::string("root-disk"), disk}) {
        SCOPED_TRACE(name);
        EXPECT_SILENT_SUCCESS(rewrite({name}));
        EXPECT_EQ(read_whole_file(disk).substr(0, old_content.size()), old_content);
    }
    std::system(("losetup -d " + shell_word(disk)).c_str());
    EXPECT_EQ(read_whole_file(image).substr(0, old_content.size()), old_content);
}

// In a private mount namespace, /proc is a tmpfs whose self/fd/N are links
// to a root file beside the tree: the new file must not be "linked" through
// them. Run as root (who may link a descriptor without /proc) and as nobody
// (who needs /proc, and finds none that is real).
TEST_F(LinkRuleTest, FalseProcIsNotUsedToNameTheNewFile) {
    if (std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no private mount namespace can be made here";
    }
#ifdef REWRITE_PROGRAM_SANITIZED
    GTEST_SKIP() << "the sanitizers' run-time reads its options and the threads it checks for "
                    "leaks from /proc, which this test replaces";
#endif
    file_of(0, path("victim.txt"), accounts);
    const std::string program = program_for_other_user();
    for (bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
        file_of(nobody, in_tree("data.txt"), old_content);
        const std::string user =
            as_nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
        const std::string inside =
            "mount -t tmpfs none /proc && mkdir -p /proc/self/fd && "
            "for i in $(seq 0 63); do ln -s " + shell_word(path("victim.txt")) +
            " /proc/self/fd/$i; done && cd " + shell_word(directory_) + " && exec " + user +
            shell_word(program) + " tree/data.txt";
        const std::string command = "unshare -m sh -c " + shell_word(inside) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_whole_file(path("victim.txt")), accounts);
        EXPECT_EQ(status_of(path("victim.txt")).st_nlink, 1u);
        EXPECT_EQ(read_whole_file(in_tree("data.txt")), new_content);
        EXPECT_EQ(directory_entries(tree_), std::vector<std::string>{"data.txt"});
        unlink(in_tree("data.txt").c_str());
    }
}

// What worked before still works: nobody's own link to nobody's own file
// (run by nobody and by root), root's links (the last name and on the way).
TEST_F(LinkRuleTest, OwnLinksAndRootsLinksAreFollowedAndKept) {
    ASSERT_EQ(mkdir(in_tree("sub").c_str(), 0755), 0);
    ASSERT_EQ(chown(in_tree("sub").c_str(), nobody, nobody), 0);
    link_of(nobody, "sub/data.txt", in_tree("mine"));
    link_of(nobody, "sub", in_tree("mine-dir"));
    link_of(0, in_tree("sub/data.txt"), path("root-link"));
    link_of(0, in_tree("sub"), path("root-dir"));
    struct Case {
        const char* what;
        std::string name;
        bool as_nobody;
        std::string link;
    };
    const std::vector<Case> cases = {
        {"nobody's link, run by nobody", "tree/mine", true, in_tree("mine")},
        {"nobody's link, run by root", "tree/mine", false, in_tree("mine")},
        {"nobody's directory link, run by root", "tree/mine-dir/data.txt", false,
         in_tree("mine-dir")},
        {"root's link", "root-link", false, path("root-link")},
        {"root's directory link", "root-dir/data.txt", false, path("root-dir")},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        file_of(nobody, in_tree("sub/data.txt"), old_content);
        const std::string text = link_text(one.link);
        EXPECT_SILENT_SUCCESS(rewrite({one.name}, one.as_nobody));
        EXPECT_EQ(read_whole_file(in_tree("sub/data.txt")), new_content);
        EXPECT_EQ(status_of(in_tree("sub/data.txt")).st_uid, nobody);
        EXPECT_TRUE(S_ISLNK(status_of(one.link).st_mode));
        EXPECT_EQ(link_text(one.link), text);
        EXPECT_EQ(directory_entries(in_tree("sub")), std::vector<std::string>{"data.txt"});
    }
}

// /dev/stdin leads through /proc to what the caller opened: a regular file
// is replaced under its own name, an unnamed pipe is written in place.
TEST_F(LinkRuleTest, DevStdinStillWorks) {
    for (bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
        file_of(nobody, in_tree("data.txt"), old_content);
        const int input = open(in_tree("data.txt").c_str(), O_RDONLY);
        ASSERT_GE(input, 0);
        EXPECT_SILENT_SUCCESS(run_program({"/dev/stdin"}, RunOptions{directory_, as_nobody, input}));
        close(input);
        EXPECT_EQ(read_whole_file(in_tree("data.txt")), new_content);
        EXPECT_EQ(directory_entries(tree_), std::vector<std::string>{"data.txt"});
        unlink(in_tree("data.txt").c_str());

        // The test keeps the pipe's read end too, and finds there what the
        // program wrote back through /dev/stdin.
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        // Nobody may open a pipe of root's only when it is given to them.
        ASSERT_EQ(fchown(pipe_ends[0], as_nobody ? nobody : 0, as_nobody ? nobody : 0), 0);
        ASSERT_EQ(write(pipe_ends[1], old_content.data(), old_content.size()),
                  static_cast<ssize_t>(old_content.size()));
        close(pipe_ends[1]);
        EXPECT_SILENT_SUCCESS(
            run_program({"/dev/stdin"}, RunOptions{directory_, as_nobody, pipe_ends[0]}));
        fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
        char back[256];
        const ssize_t got = read(pipe_ends[0], back, sizeof back);
        close(pipe_ends[0]);
        EXPECT_EQ(std::string(back, got > 0 ? static_cast<std::size_t>(got) : 0), new_content);
    }
}

}  // namespace
