// Running the built program on real files in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "file_bytes.h"

#include <sys/stat.h>

// A file the program rewrites, and what it makes of it.
inline const std::string old_content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
inline const std::string new_content = "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n";

// What `path` itself is, a link not followed; all zero when it is not there.
inline struct stat status_of(const std::string& path) {
    struct stat status = {};
    lstat(path.c_str(), &status);
    return status;
}

struct RunResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string directory;     // working directory of the program
    bool unprivileged = false;  // as the user "nobody" when the tests run as root
    int input = -1;            // the program's standard input; /dev/null when -1
};

// Runs the program with exactly these arguments (argv[0] is the program).
RunResult run_program(const std::vector<std::string>& arguments, const RunOptions& options);

// Runs the tree program, built beside it, so.
RunResult run_tree_program(const std::vector<std::string>& arguments, const RunOptions& options);

// Starts a command (argv[0] found on PATH) in `directory` without waiting for
// it, its output discarded; the caller waits for it with wait_for_program.
// "{program}" as an argument stands for the built program.
pid_t start_program(const std::vector<std::string>& command, const std::string& directory);
// Waits for a started command; its result as far as a status tells it.
RunResult wait_for_program(pid_t child);

// The program as a user without root's reach may start it: the built one,
// or a copy where the build tree is out of that user's reach.
std::string program_for_other_user();

// Holding a run at one of its own system calls while the test plays another
// program. Why a run cannot be held here, or empty.
std::string why_no_holding();
// The program under strace, held for `milliseconds` as the `occurrence`-th
// call of `call` returns.
std::vector<std::string> held_at(const std::string& call, int occurrence, int milliseconds,
                                 const std::string& file);
// Waits until the program that strace (`tracer`) runs stands still in the
// system call numbered `call`, where strace holds it; false after 10 s.
bool wait_until_held(pid_t tracer, long call);
void pause_ms(int milliseconds);

void write_whole_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
std::vector<std::string> directory_entries(const std::string& directory);

// A fresh temporary directory for each test, removed afterwards.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return directory_ + "/" + name; }
    RunResult rewrite(const std::vector<std::string>& arguments, bool unprivileged = false);
    RunResult rewrite_file_named(const std::string& name) { return rewrite({name}); }

    std::string directory_;
};

#define EXPECT_SILENT_SUCCESS(run)                  \
    do {                                            \
        const RunResult& silent_result = (run);     \
        EXPECT_EQ(silent_result.exit_status, 0);    \
        EXPECT_EQ(silent_result.out, "");           \
        EXPECT_EQ(silent_result.err, "");           \
    } while (0)
