// The built rewrite.exe, driven through real command lines (as cmd.exe would
// pass them) on real files: the splitter's rules, Windows names, the share
// mode, and the same rewrite table as every other host. All cases run in one
// process, since each start of a Windows process under an emulator is slow.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../file_bytes.h"
#include "../rewrite_cases.h"

namespace {

std::string program_path() {
    char own[MAX_PATH];
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    std::string path = own;
    path = path.substr(0, path.rfind('\\'));  // .../tests
    path = path.substr(0, path.rfind('\\'));  // the build directory
    return path + "\\rewrite.exe";
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

struct RunResult {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

HANDLE inheritable_scratch(const std::string& path) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

class WindowsRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        directory_ = std::string(temp) + "rw-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount());
        ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), nullptr));
        scratch_ = directory_ + "-io";
        CreateDirectoryA(scratch_.c_str(), nullptr);
    }
    void TearDown() override {
        remove_tree(directory_);
        remove_tree(scratch_);
    }
    static void remove_tree(const std::string& directory) {
        for (const std::string& name : entries(directory)) {
            const std::string path = directory + "\\" + name;
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(path.c_str())) remove_tree(path);
        }
        RemoveDirectoryA(directory.c_str());
    }
    std::string path(const std::string& name) const { return directory_ + "\\" + name; }

    // Runs rewrite.exe with `arguments` as the raw text of its command line.
    RunResult run(const std::string& arguments) {
        const std::string program = program_path();
        std::string line = "\"" + program + "\" " + arguments;
        const HANDLE out = inheritable_scratch(scratch_ + "\\out");
        const HANDLE err = inheritable_scratch(scratch_ + "\\err");
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process = {};
        RunResult result;
        result.exit_code = 999;
        if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           directory_.c_str(), &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            GetExitCodeProcess(process.hProcess, &result.exit_code);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CloseHandle(out);
        CloseHandle(err);
        result.out = read_whole_file(scratch_ + "\\out");
        result.err = read_whole_file(scratch_ + "\\err");
        return result;
    }

    void expect_silent_success(const std::string& arguments) {
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exit_code, 0u) << arguments;
        EXPECT_EQ(result.out, "") << arguments;
        EXPECT_EQ(result.err, "") << arguments;
    }

    std::string directory_;
    std::string scratch_;
};

const std::string old_content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
const std::string new_content = "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n";

TEST_F(WindowsRewrite, TableGivesTheSameFilesAsEveryHost) {
    for (const FileCase& c : rewrite_cases()) {
        write_whole_file(path("data.txt"), c.old_file);
        expect_silent_success("data.txt");
        EXPECT_EQ(read_whole_file(path("data.txt")), c.new_file.empty() ? c.old_file : c.new_file)
            << c.name;
        EXPECT_EQ(entries(directory_), std::vector<std::string>{"data.txt"}) << c.name;
    }
}

TEST_F(WindowsRewrite, CommandLineIsSplitByTheProgramsOwnRules) {
    struct Case {
        std::string command_line;
        std::string file;
        bool rewritten;
    };
    CreateDirectoryA(path("sub").c_str(), nullptr);
    for (const Case& c : std::vector<Case>{
             {"\"My Files.txt\"", "My Files.txt", true},
             {"My Files.txt", "My Files.txt", false},
             {"\"\"", "My Files.txt", false},
             {"\"\" My", "My", false},
             {"sub\\data.txt", "sub\\data.txt", true},
             {"\"sub\\\\\"data.txt", "sub\\data.txt", true},
             {"sub\\\"data.txt", "sub\\data.txt", false},
             {"  \"dat\"a.txt  ", "data.txt", true},
             {"data.txt\\", "data.txt", true},
             {"*.txt", "data.txt", false}}) {
        write_whole_file(path(c.file), old_content);
        expect_silent_success(c.command_line);
        EXPECT_EQ(read_whole_file(path(c.file)), c.rewritten ? new_content : old_content) << c.command_line;
        DeleteFileA(path(c.file).c_str());
    }
    EXPECT_EQ(entries(directory_), std::vector<std::string>{"sub"});
}

TEST_F(WindowsRewrite, DriveLetterPathsAndTheNullDevice) {
    write_whole_file(path("data.txt"), old_content);
    ASSERT_EQ(path("data.txt")[1], ':');
    expect_silent_success("\"" + path("data.txt") + "\"");
    EXPECT_EQ(read_whole_file(path("data.txt")), new_content);
    expect_silent_success("NUL");
    expect_silent_success("nul");
    expect_silent_success("ab");
    expect_silent_success("");
    expect_silent_success("data.txt data.txt");
    EXPECT_EQ(read_whole_file(path("data.txt")), new_content);
}

TEST_F(WindowsRewrite, FileHeldOpenForWritingOrReadOnlyIsLeftAlone) {
    write_whole_file(path("held.txt"), old_content);
    const HANDLE holder = CreateFileA(path("held.txt").c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    expect_silent_success("held.txt");
    CloseHandle(holder);
    EXPECT_EQ(read_whole_file(path("held.txt")), old_content);

    write_whole_file(path("readonly.txt"), old_content);
    SetFileAttributesA(path("readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    expect_silent_success("readonly.txt");
    EXPECT_EQ(read_whole_file(path("readonly.txt")), old_content);
    EXPECT_EQ(entries(directory_), (std::vector<std::string>{"held.txt", "readonly.txt"}));
}

TEST_F(WindowsRewrite, HardLinkedFileIsWrittenInPlace) {
    write_whole_file(path("one.txt"), old_content);
    if (!CreateHardLinkA(path("two.txt").c_str(), path("one.txt").c_str(), nullptr)) {
        GTEST_SKIP() << "hard links are not available here";
    }
    expect_silent_success("one.txt");
    EXPECT_EQ(read_whole_file(path("one.txt")), new_content);
    EXPECT_EQ(read_whole_file(path("two.txt")), new_content);
}

}  // namespace
