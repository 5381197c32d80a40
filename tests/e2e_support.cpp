/*
 * Runs built programs as child processes and gathers what they leave behind. Runs that are waited
 * for go through run_built, which points descriptors 0 to 2 at its own files, forks, and reads the
 * output back once the child has ended. Runs a test must catch midway go through start_program
 * instead: held_at builds the strace command, wait_until_held polls /proc until the hold shows,
 * and wait_for_program collects the status. The fixture gives each test a directory that the runs
 * use as their working directory.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t got;
    // The child wrote through duplicates of this descriptor, which share its file offset, so the
    // offset stands after the output. Without the rewind the first read would find nothing.
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(got));
    return all;
}

// A file rather than a pipe, because run_built reads only after waitpid: a child that filled a
// pipe would block and never end. The name is removed at once, so the file vanishes when its last
// descriptor closes.
int scratch_file() {
    char name[] = "/tmp/rewrite-output-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    return fd;
}

std::string first_line_of(const std::string& path) {
    const std::string all = read_whole_file(path);
    // Without a newline, find gives npos and substr keeps the whole text; an empty text stays
    // empty.
    return all.substr(0, all.find('\n'));
}

}  // namespace

// Another user may not be able to reach the build tree (a clone under a
// private home), so runs as that user start a copy in a directory of their
// own reach.
std::string program_for_other_user() {
    // Made once per test process. The paths that fall back to the built program leave this empty,
    // so the next call tries again.
    static std::string copy;
    if (!copy.empty()) return copy;
    char directory[] = "/tmp/rw-program-XXXXXX";
    if (mkdtemp(directory) == nullptr) return REWRITE_PROGRAM;
    // mkdtemp makes the directory with mode 0700, which would shut the other user out.
    chmod(directory, 0755);
    const std::string target = std::string(directory) + "/rewrite";
    const std::string command = "cp '" REWRITE_PROGRAM "' '" + target + "' && chmod 0755 '" + target + "'";
    if (std::system(command.c_str()) != 0) return REWRITE_PROGRAM;
    copy = target;
    // The exit handler captures nothing, so the name needs static storage. It is constructed
    // before atexit registers the handler, and is therefore destroyed only after the handler has
    // run.
    static const std::string remove_later = directory;
    std::atexit([] {
        const std::string remove = "rm -rf '" + remove_later + "'";
        if (std::system(remove.c_str()) != 0) std::perror("rm");
    });
    return copy;
}

std::string why_no_holding() {
#ifdef REWRITE_PROGRAM_SANITIZED
    return "the sanitizers' run-time makes system calls of its own";
#else
    // Tracing a trivial command tries both conditions at once: a missing strace and a refused
    // trace each give a nonzero status.
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        return "strace is missing or may not trace here";
    }
    return "";
#endif
}

std::vector<std::string> held_at(const std::string& call, int occurrence, int milliseconds,
                                 const std::string& file) {
    // strace takes the delay in microseconds: held_at("rename", 2, 300, "a") asks for
    // inject=rename:delay_exit=300000:when=2. start_program later puts the real path in place of
    // "{program}".
    return {"strace", "-o", "/dev/null", "-qq", "-e", "trace=" + call, "-e",
            "inject=" + call + ":delay_exit=" + std::to_string(milliseconds * 1000) +
                ":when=" + std::to_string(occurrence),
            "{program}", file};
}

void pause_ms(int milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

// So the test moves things only once the run is where it must be, however
// loaded the machine. strace stops the program briefly at every call it
// traces; only the hold lasts, so the stop must be seen for a while.
bool wait_until_held(pid_t tracer, long call) {
    const std::string children = "/proc/" + std::to_string(tracer) + "/task/" +
                                 std::to_string(tracer) + "/children";
    // Five matching polls in a row, with four pauses of 10 ms between them, so a stop must last
    // about 40 ms to count as a hold.
    constexpr int polls_that_show_a_hold = 5;
    int seen = 0;
    for (int tries = 0; tries < 1000; ++tries, pause_ms(10)) {
        const std::string child = first_line_of(children);
        const std::string traced = "/proc/" + std::to_string(std::atol(child.c_str()));
        const std::string stat = first_line_of(traced + "/stat");
        // The command name stands in parentheses and may itself contain one, so the last ')' ends
        // it. In "12 (a) b) t 1" the state is the 't' two places after that, which marks a tracing
        // stop.
        const std::size_t state_at = stat.rfind(')');
        const bool stopped = !child.empty() && state_at != std::string::npos &&
                             stat.size() > state_at + 2 && stat[state_at + 2] == 't';
        const bool in_call =
            stopped && std::atol(first_line_of(traced + "/syscall").c_str()) == call;
        // One poll that misses starts the count again, so separate brief stops do not add up to a
        // hold.
        seen = in_call ? seen + 1 : 0;
        if (seen == polls_that_show_a_hold) return true;
    }
    return false;
}

namespace {

RunResult run_built(const std::string& program, const std::vector<std::string>& arguments,
                    const RunOptions& options) {
    // Opened before the child gives up its rights, so a run as another user still writes through
    // the inherited descriptors.
    const int out = scratch_file();
    const int err = scratch_file();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int input = options.input >= 0 ? options.input : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        // The user is changed last, since after setuid the process may no longer change its
        // groups. Statuses 125, 126 and 127 tell a failed change of user, directory or program
        // from the program's own result.
        if (options.unprivileged && geteuid() == 0) {
            // No supplementary group of root's may come along.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    RunResult result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(out);
    result.err = slurp(err);
    close(out);
    close(err);
    return result;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& arguments, const RunOptions& options) {
    // Decided in the parent, while it is still root, so the copy exists before the fork and later
    // runs share it.
    const std::string program =
        options.unprivileged && geteuid() == 0 ? program_for_other_user() : std::string(REWRITE_PROGRAM);
    return run_built(program, arguments, options);
}

RunResult run_tree_program(const std::vector<std::string>& arguments, const RunOptions& options) {
    return run_built(TREE_PROGRAM, arguments, options);
}

pid_t start_program(const std::vector<std::string>& command, const std::string& directory) {
    std::vector<std::string> words = command;
    for (std::string& word : words) {
        if (word == "{program}") word = REWRITE_PROGRAM;
    }
    std::vector<char*> argv;
    // These pointers reach into `words`, so the strings must not change between here and the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

RunResult wait_for_program(pid_t child) {
    int status = 0;
    RunResult result;
    // When the wait itself fails, the result keeps its defaults, exit status -1 and signal 0.
    if (waitpid(child, &status, 0) != child) return result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> directory_entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    // readdir promises no order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void TemporaryDirectoryTest::SetUp() {
    // Short, so qualified names stay well inside their 260 bytes.
    char name[] = "/tmp/rw-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    directory_ = name;
    // Opened to everyone so that an unprivileged run can enter the directory and create files in
    // it; chmod, unlike a creation mode, is not cut by the umask.
    chmod(directory_.c_str(), 0777);
}

void TemporaryDirectoryTest::TearDown() {
    const std::string command = "rm -rf '" + directory_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << directory_;
}

RunResult TemporaryDirectoryTest::rewrite(const std::vector<std::string>& arguments,
                                          bool unprivileged) {
    return run_program(arguments, RunOptions{directory_, unprivileged});
}
