// The built rewrite.exe, driven through real command lines (as cmd.exe would
// pass them) on real files: the splitter's rules, Windows names, the share
// mode, and the same rewrite table as every other host. All cases run in one
// process, since each start of a Windows process under an emulator is slow.

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../file_bytes.h"
#include "../rewrite_cases.h"
#include "wide_file_bytes.h"

namespace {

std::string program_path() {
    char own[MAX_PATH];
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    std::string path = own;
    path = path.substr(0, path.rfind('\\'));  // .../tests
    path = path.substr(0, path.rfind('\\'));  // the build directory
    return path + "\\rewrite.exe";
}

// rewrite-tree.exe is built in its own folder of the build directory.
std::string tree_program_path() {
    std::string path = program_path();
    return path.substr(0, path.rfind('\\')) + "\\rewrite_tree\\rewrite-tree.exe";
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

// The test itself runs in the legacy code page; names outside it are met
// through the wide functions.
std::wstring widen(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return wide;
}

std::string narrow(const std::string& text) { return text; }
std::string narrow(const std::wstring& wide) {
    std::string text(wide.size() * 4 + 1, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), static_cast<int>(text.size()),
                                           nullptr, nullptr);
    text.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return text;
}

// Files reached through \\?\, past the legacy length and the device names.
std::wstring long_form(const std::string& path) { return L"\\\\?\\" + widen(path); }



std::vector<std::wstring> wide_entries(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

struct RunResult {
    DWORD exit_code = 0;
    DWORD start_error = 0;  // why the program did not start, if it did not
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
    static void remove_tree(const std::string& directory) { remove_tree(long_form(directory)); }
    static void remove_tree(const std::wstring& directory) {
        for (const std::wstring& name : wide_entries(directory)) {
            const std::wstring path = directory + L"\\" + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(path.c_str())) remove_tree(path);
        }
        RemoveDirectoryW(directory.c_str());
    }
    std::string path(const std::string& name) const { return directory_ + "\\" + name; }

    // A started rewrite.exe and the files its output goes to.
    struct Started {
        PROCESS_INFORMATION process = {};
        HANDLE out = INVALID_HANDLE_VALUE;
        HANDLE err = INVALID_HANDLE_VALUE;
        bool running = false;
        DWORD start_error = 0;  // why the start failed, if it did
        std::string outputs;    // where its output goes, beside the test's folder
    };

    // Starts rewrite.exe (or another program) with `arguments` as the raw
    // text of its command line, in the test's directory. Under Wine a start
    // fails now and then for a moment (about once in a few thousand, more
    // often right after a kill), before the program runs at all; it is
    // tried again, and the error of the last try is kept.
    // A program that runs beside others is given output files of its own,
    // named by `outputs`.
    Started start(const std::wstring& arguments, const std::string& program_name = program_path(),
                  const std::string& outputs = "") {
        Started started = start_once(arguments, program_name, outputs);
        for (int tries = 1; !started.running && tries < 10; ++tries) {
            finish(started);
            Sleep(200);
            started = start_once(arguments, program_name, outputs);
        }
        return started;
    }

    Started start_once(const std::wstring& arguments, const std::string& program_name,
                       const std::string& outputs) {
        const std::wstring program = widen(program_name);
        std::wstring line = L"\"" + program + L"\" " + arguments;
        Started started;
        started.outputs = outputs;
        started.out = inheritable_scratch(scratch_ + "\\out" + outputs);
        started.err = inheritable_scratch(scratch_ + "\\err" + outputs);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = started.out;
        startup.hStdError = started.err;
        started.running = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                         widen(directory_).c_str(), &startup, &started.process) != 0;
        if (!started.running) started.start_error = GetLastError();
        return started;
    }

    RunResult finish(Started& started) {
        RunResult result;
        result.exit_code = 999;
        result.start_error = started.start_error;
        if (started.running) {
            WaitForSingleObject(started.process.hProcess, INFINITE);
            GetExitCodeProcess(started.process.hProcess, &result.exit_code);
            CloseHandle(started.process.hProcess);
            CloseHandle(started.process.hThread);
        }
        CloseHandle(started.out);
        CloseHandle(started.err);
        result.out = read_whole_file(scratch_ + "\\out" + started.outputs);
        result.err = read_whole_file(scratch_ + "\\err" + started.outputs);
        return result;
    }

    RunResult run(const std::string& arguments) { return run(widen(arguments)); }
    RunResult run(const std::wstring& arguments) {
        Started started = start(arguments);
        return finish(started);
    }
    RunResult run_tree(const std::string& arguments) {
        Started started = start(widen(arguments), tree_program_path());
        return finish(started);
    }

    template <typename Text>
    void expect_silent_success(const Text& arguments) {
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exit_code, 0u) << narrow(arguments) << " (start error " << result.start_error << ")";
        EXPECT_EQ(result.out, "") << narrow(arguments);
        EXPECT_EQ(result.err, "") << narrow(arguments);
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
             {"data.txt/", "data.txt", false},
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

namespace {

// Full names of 241 to 259 bytes: the temporary name beside the file is
// longer than the legacy limit, and the file is still replaced, not written
// in place and not skipped.
TEST_F(WindowsRewrite, FullNamesUpToTheLimitAreReplaced) {
    for (const std::size_t full_length : {241u, 250u, 259u}) {
        const std::string file = "f.txt";
        const std::size_t room = full_length - directory_.size() - 2 - file.size();
        const std::string sub = path(std::string(room, 'd'));
        const std::string name = sub + "\\" + file;
        ASSERT_EQ(name.size(), full_length);
        ASSERT_TRUE(CreateDirectoryW(long_form(sub).c_str(), nullptr));
        write_wide(long_form(name), old_content);
        expect_silent_success("\"" + name + "\"");
        EXPECT_EQ(read_wide(long_form(name)), new_content) << full_length;
        EXPECT_EQ(wide_entries(long_form(sub)), std::vector<std::wstring>{L"f.txt"}) << full_length;
    }
}

// A short (8.3) name as typed leads to a file whose long full name is past
// the legacy limit; the file keeps its long name.
TEST_F(WindowsRewrite, AShortNameNeverRenamesTheFile) {
    const std::wstring long_directory = long_form(path(std::string(150, 'D')));
    const std::wstring long_file = long_directory + L"\\" + std::wstring(150, L'F') + L".TXT";
    ASSERT_TRUE(CreateDirectoryW(long_directory.c_str(), nullptr));
    write_wide(long_file, old_content);
    wchar_t short_name[MAX_PATH + 8];
    const DWORD length = GetShortPathNameW(long_file.c_str(), short_name, MAX_PATH + 8);
    const std::wstring typed = length > 4 && length < MAX_PATH + 4 ? std::wstring(short_name + 4) : L"";
    if (typed.empty() || typed.size() >= MAX_PATH || typed == long_file.substr(4)) {
        GTEST_SKIP() << "this volume makes no short names";
    }
    expect_silent_success(L"\"" + typed + L"\"");
    EXPECT_EQ(wide_entries(long_directory), std::vector<std::wstring>{std::wstring(150, L'F') + L".TXT"});
    // Where the host cannot tell the file's final long name, the file is
    // left alone rather than put under the short name.
    const HANDLE file = CreateFileW(long_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    static wchar_t final_name[32768];
    const DWORD final_length = GetFinalPathNameByHandleW(file, final_name, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (final_length == 0 || final_length >= 32768) {
        EXPECT_EQ(read_wide(long_file), old_content);
        GTEST_SKIP() << "this host cannot tell a final name past the legacy length (Wine): the file is left alone";
    }
    EXPECT_EQ(read_wide(long_file), new_content);
}

// Through \\?\ a name is taken as it stands, and so is the name replaced: a
// file called nul.txt is a file, and "a.txt." is not its sibling "a.txt".
TEST_F(WindowsRewrite, TheLongFormIsKeptThroughTheReplace) {
    write_wide(long_form(path("nul.txt")), old_content);
    expect_silent_success("\"\\\\?\\" + path("nul.txt") + "\"");
    EXPECT_EQ(read_wide(long_form(path("nul.txt"))), new_content);

    write_wide(long_form(path("a.txt")), old_content);
    write_wide(long_form(path("a.txt.")), old_content);
    if (wide_entries(long_form(directory_)) != std::vector<std::wstring>{L"a.txt", L"a.txt.", L"nul.txt"}) {
        GTEST_SKIP() << "this host keeps no name that ends in a dot";
    }
    expect_silent_success("\"\\\\?\\" + path("a.txt.") + "\"");
    EXPECT_EQ(read_wide(long_form(path("a.txt"))), old_content);
    EXPECT_EQ(wide_entries(long_form(directory_)), (std::vector<std::wstring>{L"a.txt", L"a.txt.", L"nul.txt"}));
    const HANDLE file = CreateFileW(long_form(path("a.txt.")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    wchar_t final_name[MAX_PATH];
    const DWORD final_length = GetFinalPathNameByHandleW(file, final_name, MAX_PATH, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (final_length == 0 || final_name[final_length - 1] != L'.') {
        EXPECT_EQ(read_wide(long_form(path("a.txt."))), old_content);
        GTEST_SKIP() << "this host's final name drops a trailing dot (Wine): the file is left alone";
    }
    EXPECT_EQ(read_wide(long_form(path("a.txt."))), new_content);
}

// The program's code page is UTF-8: a name outside the legacy code page is
// reached, and a quoted one with a blank is one argument.
TEST_F(WindowsRewrite, NamesOutsideTheLegacyCodePage) {
    struct Case {
        std::wstring command_line;
        std::wstring file;
        bool rewritten;
    };
    for (const Case& c : std::vector<Case>{{L"\u03b1\u03b2\u03b3.txt", L"\u03b1\u03b2\u03b3.txt", true},
                                           {L"\"My \u8868.txt\"", L"My \u8868.txt", true},
                                           {L"My \u8868.txt", L"My \u8868.txt", false}}) {
        const std::wstring file = long_form(directory_) + L"\\" + c.file;
        write_wide(file, old_content);
        expect_silent_success(c.command_line);
        EXPECT_EQ(read_wide(file), c.rewritten ? new_content : old_content) << narrow(c.command_line);
        EXPECT_EQ(wide_entries(long_form(directory_)), std::vector<std::wstring>{c.file}) << narrow(c.command_line);
        DeleteFileW(file.c_str());
    }
}

// Whether this host renames a file over one that is held open (the rename
// with POSIX semantics).
bool host_replaces_open_files(const std::string& directory) {
    const std::string held = directory + "\\probe-held";
    const std::string moved = directory + "\\probe-moved";
    write_whole_file(held, "held");
    write_whole_file(moved, "moved");
    const HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE file = CreateFileA(moved.c_str(), DELETE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    struct {
        FILE_RENAME_INFO info;
        wchar_t rest[MAX_PATH];
    } request = {};
    const std::wstring target = widen(held);
    request.info.Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    request.info.FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(request.info.FileName, target.size());
    const bool replaced =
        SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), &request, sizeof request) != 0;
    CloseHandle(file);
    CloseHandle(holder);
    DeleteFileA(held.c_str());
    DeleteFileA(moved.c_str());
    return replaced;
}

// Another program's handle on the file: a reader that lets others write and
// rename does not stop the replacement where the host can replace a file
// held open (elsewhere, Wine among them, it is left alone); any other holder
// leaves the file as it was, and never written in place.
TEST_F(WindowsRewrite, AnotherOpenersShareModeDecides) {
    const bool replaces_open_files = host_replaces_open_files(directory_);
    struct Case {
        const char* holder;
        DWORD access;
        DWORD share;
        bool rewritten;
    };
    for (const Case& c : std::vector<Case>{
             {"reader sharing all", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              replaces_open_files},
             {"reader not sharing writes", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, false},
             {"reader not sharing renames", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
             {"writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false}}) {
        write_whole_file(path("held.txt"), old_content);
        const HANDLE holder = CreateFileA(path("held.txt").c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE) << c.holder;
        expect_silent_success("held.txt");
        CloseHandle(holder);
        EXPECT_EQ(read_whole_file(path("held.txt")), c.rewritten ? new_content : old_content) << c.holder;
        EXPECT_EQ(entries(directory_), std::vector<std::string>{"held.txt"}) << c.holder;
    }
}

TEST_F(WindowsRewrite, AFileLockedAgainstReadingIsLeftAlone) {
    write_whole_file(path("locked.txt"), old_content);
    const HANDLE holder = CreateFileA(path("locked.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    OVERLAPPED whole = {};
    ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    // Whether the host's byte-range locks stop another handle's reads.
    const HANDLE reader = CreateFileA(path("locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    char byte;
    DWORD got = 0;
    const bool read_through_lock = ReadFile(reader, &byte, 1, &got, nullptr) && got == 1;
    CloseHandle(reader);
    if (read_through_lock) {
        UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(holder);
        GTEST_SKIP() << "this host's byte-range locks do not stop its readers (Wine)";
    }
    expect_silent_success("locked.txt");
    UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(holder);
    EXPECT_EQ(read_whole_file(path("locked.txt")), old_content);
}

// What the file's attributes say comes through the rewrite; a read-only
// file is left as it is. The name keeps its own letter case whatever case
// it was typed in.
TEST_F(WindowsRewrite, AttributesAndTheNamesLetterCaseComeThrough) {
    struct Case {
        const char* file;
        const char* typed;
        DWORD attributes;
        bool rewritten;
    };
    const DWORD shown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    for (const Case& c : std::vector<Case>{
             {"hidden.txt", "hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, true},
             {"marked.txt", "marked.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, true},
             {"archive.txt", "archive.txt", FILE_ATTRIBUTE_ARCHIVE, true},
             {"readonly.txt", "readonly.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, false},
             {"Mixed Case.TXT", "\"mixed case.txt\"", FILE_ATTRIBUTE_ARCHIVE, true}}) {
        write_whole_file(path(c.file), old_content);
        ASSERT_TRUE(SetFileAttributesA(path(c.file).c_str(), c.attributes)) << c.file;
        expect_silent_success(c.typed);
        EXPECT_EQ(read_whole_file(path(c.file)), c.rewritten ? new_content : old_content) << c.file;
        EXPECT_EQ(GetFileAttributesA(path(c.file).c_str()) & shown, c.attributes) << c.file;
        EXPECT_EQ(entries(directory_), std::vector<std::string>{c.file}) << c.file;
        SetFileAttributesA(path(c.file).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path(c.file).c_str());
    }
}

FILETIME creation_time_of(const std::string& name) {
    FILETIME created = {};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) created = data.ftCreationTime;
    return created;
}

bool operator==(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(WindowsRewrite, TheCreationTimeComesThrough) {
    write_whole_file(path("data.txt"), old_content);
    // The first second of 2001.
    const FILETIME long_ago = {0x4e9a4000u, 0x01c07385u};
    const HANDLE file = CreateFileA(path("data.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_TRUE(SetFileTime(file, &long_ago, nullptr, nullptr));
    CloseHandle(file);
    const bool kept = creation_time_of(path("data.txt")) == long_ago;
    expect_silent_success("data.txt");
    EXPECT_EQ(read_whole_file(path("data.txt")), new_content);
    if (!kept) GTEST_SKIP() << "this host keeps no creation time of its own (Wine)";
    EXPECT_TRUE(creation_time_of(path("data.txt")) == long_ago);
}

// Another program creates files of the file's name as fast as it can while
// the file is replaced: the name is never free, so it never gets one, and
// the name holds the old or the new content with nothing beside it.
TEST_F(WindowsRewrite, ARaceForTheNameNeverFindsItFree) {
    const std::string intruder = "another program's file\r\n";
    for (int round = 0; round < 20; ++round) {
        write_whole_file(path("data.txt"), old_content);
        std::atomic<bool> racing{true};
        std::atomic<bool> took{false};
        std::thread racer([&] {
            while (racing) {
                const HANDLE made = CreateFileA(path("data.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr);
                if (made == INVALID_HANDLE_VALUE) continue;
                DWORD written = 0;
                WriteFile(made, intruder.data(), static_cast<DWORD>(intruder.size()), &written, nullptr);
                CloseHandle(made);
                took = true;
            }
        });
        expect_silent_success("data.txt");
        racing = false;
        racer.join();
        EXPECT_FALSE(took) << "round " << round;
        EXPECT_EQ(read_whole_file(path("data.txt")), new_content) << "round " << round;
        EXPECT_EQ(entries(directory_), std::vector<std::string>{"data.txt"}) << "round " << round;
    }
}

}  // namespace

namespace {

// --- the replace seen from outside, while it runs ---------------------------

// ".rewrite-" and 16 hexadecimal digits: the one name a run may leave.
bool is_temporary_name(const std::string& name) {
    const std::string prefix = ".rewrite-";
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool temporary_file_in(const std::string& directory, std::string* name) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "\\.rewrite-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    *name = found.cFileName;
    return true;
}

// Spins for up to `longest` microseconds, a different span each call.
void spin_a_random_while(std::uint32_t* seed, long long longest) {
    *seed = *seed * 1103515245u + 12345u;
    LARGE_INTEGER frequency;
    LARGE_INTEGER from;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&from);
    const long long span = static_cast<long long>((*seed >> 8) % static_cast<std::uint32_t>(longest + 1));
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - from.QuadPart) * 1000000 / frequency.QuadPart < span);
}

// The program is killed (TerminateProcess: nothing of it runs after) the
// moment the name is free, or at a random moment once its temporary file is
// there. Whenever it dies, the name holds the whole old or the whole new
// content, and the only thing left beside it is the temporary file, and
// that only while the name still holds the old content.
TEST_F(WindowsRewrite, AKillAtAnyMomentLeavesTheWholeOldOrNewContent) {
    enum class When { name_free, random_moment };
    const std::wstring target = long_form(path("data.txt"));
    std::uint32_t seed = GetTickCount();
    int killed = 0;
    int old_kept = 0;
    for (const When when : {When::name_free, When::random_moment}) {
        for (int round = 0; round < 25; ++round) {
            for (const std::string& name : entries(directory_)) DeleteFileA(path(name).c_str());
            write_whole_file(path("data.txt"), old_content);
            Started started = start(L"data.txt");
            ASSERT_TRUE(started.running) << "the program did not start: error " << started.start_error;
            std::string temporary;
            while (WaitForSingleObject(started.process.hProcess, 0) == WAIT_TIMEOUT) {
                const bool now = when == When::name_free
                                     ? GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES
                                     : temporary_file_in(directory_, &temporary);
                if (!now) continue;
                if (when == When::random_moment) spin_a_random_while(&seed, 12000);
                killed += TerminateProcess(started.process.hProcess, 9) ? 1 : 0;
                break;
            }
            finish(started);
            const std::string context = std::string(when == When::name_free ? "name free" : "random") +
                                        ", round " + std::to_string(round);
            const std::string content = read_whole_file(path("data.txt"));
            EXPECT_TRUE(content == old_content || content == new_content) << context << ": " << content;
            old_kept += content == old_content ? 1 : 0;
            for (const std::string& name : entries(directory_)) {
                if (name == "data.txt") continue;
                EXPECT_TRUE(is_temporary_name(name)) << context << ": " << name;
                EXPECT_EQ(content, old_content) << context << ": " << name << " beside the new content";
            }
        }
    }
    RecordProperty("killed", killed);
    RecordProperty("old_kept", old_kept);
}

std::string sid_of_this_user() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    const std::string sid = narrow(std::wstring(text));
    LocalFree(text);
    return sid;
}

// The file's DACL as the host reports it, in its text form; empty when it
// cannot be read.
std::string dacl_of(const std::string& name) {
    static char buffer[65536];
    DWORD needed = 0;
    if (!GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed)) return "";
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr)) {
        return "";
    }
    const std::string dacl = text;
    LocalFree(text);
    return dacl;
}

bool set_dacl(const std::string& name, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    const bool set = SetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      descriptor) != 0;
    LocalFree(descriptor);
    return set;
}

// A file only SYSTEM and its owner may read: its new content is never in a
// file anyone else may read. The program is stopped the moment its
// temporary file is there, and that file's DACL read.
TEST_F(WindowsRewrite, APrivateFilesNewContentIsAsPrivateFromItsFirstByte) {
    write_whole_file(path("private.txt"), old_content);
    ASSERT_TRUE(set_dacl(path("private.txt"), "D:P(A;;FA;;;SY)(A;;FA;;;" + sid_of_this_user() + ")"));
    const std::string original = dacl_of(path("private.txt"));
    ASSERT_NE(original, "");
    int seen = 0;
    for (int round = 0; round < 20 && seen < 3; ++round) {
        write_whole_file(path("private.txt"), old_content);
        Started started = start(L"private.txt");
        ASSERT_TRUE(started.running);
        std::string temporary;
        while (WaitForSingleObject(started.process.hProcess, 0) == WAIT_TIMEOUT) {
            if (!temporary_file_in(directory_, &temporary)) continue;
            SuspendThread(started.process.hThread);
            const std::string while_written = dacl_of(path(temporary));
            ResumeThread(started.process.hThread);
            if (while_written.empty()) break;  // renamed meanwhile
            EXPECT_EQ(while_written, original) << "round " << round;
            ++seen;
            break;
        }
        EXPECT_EQ(finish(started).exit_code, 0u);
        EXPECT_EQ(read_whole_file(path("private.txt")), new_content);
        EXPECT_EQ(dacl_of(path("private.txt")), original) << "round " << round;
    }
    EXPECT_GT(seen, 0) << "the temporary file was never caught";
    RecordProperty("seen", seen);
}

// Sets the DACL of `name` exactly as `sddl` has it, its control bits
// included, through the call that merges nothing from the folder.
bool set_exact_dacl(const std::string& name, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    const HANDLE file = CreateFileA(name.c_str(), WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool set = file != INVALID_HANDLE_VALUE && SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    LocalFree(descriptor);
    return set;
}

// A file's DACL comes through exactly, its control bits and its entries as
// they stand, whatever its folder would pass on to a new file: one moved in
// from elsewhere (unprotected, without the folder's entries), one
// protected, and one whose entries came from the folder and are marked so.
TEST_F(WindowsRewrite, TheDaclComesThroughExactlyWhateverTheFolderPassesOn) {
    const std::string me = sid_of_this_user();
    const std::string folder = path("shared");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    // The folder passes full control on to this user and reading to everyone.
    ASSERT_TRUE(set_exact_dacl(folder, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)"));
    for (const std::string& dacl : std::vector<std::string>{
             "D:(A;;FA;;;" + me + ")", "D:P(A;;FA;;;" + me + ")(A;;FR;;;SY)",
             "D:AI(A;;FA;;;" + me + ")(A;ID;FA;;;" + me + ")(A;ID;FR;;;WD)"}) {
        const std::string file = folder + "\\data.txt";
        write_whole_file(file, old_content);
        ASSERT_TRUE(set_exact_dacl(file, dacl)) << dacl;
        const std::string original = dacl_of(file);
        ASSERT_NE(original, "") << dacl;
        expect_silent_success("shared\\data.txt");
        EXPECT_EQ(read_whole_file(file), new_content) << dacl;
        EXPECT_EQ(dacl_of(file), original) << dacl;
        EXPECT_EQ(entries(folder), std::vector<std::string>{"data.txt"}) << dacl;
    }
}

// Gives the link at `name` (the link itself) the owner `sid`.
bool set_link_owner(const std::string& name, const char* sid) {
    PSID owner = nullptr;
    if (!ConvertStringSidToSidA(sid, &owner)) return false;
    const HANDLE link = CreateFileA(name.c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    SECURITY_DESCRIPTOR descriptor;
    const bool set = link != INVALID_HANDLE_VALUE && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                     SetSecurityDescriptorOwner(&descriptor, owner, FALSE) &&
                     SetKernelObjectSecurity(link, OWNER_SECURITY_INFORMATION, &descriptor);
    if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
    LocalFree(owner);
    return set;
}

// A symbolic link this user made is followed, and stays a link; one that
// belongs to another user (here the local service account) who does not own
// its target is not, and the target is left alone.
TEST_F(WindowsRewrite, OnlyALinkThisUserOrTheTargetsOwnerMadeIsFollowed) {
    write_whole_file(path("data.txt"), old_content);
    const bool made = CreateSymbolicLinkA(path("link.txt").c_str(), path("data.txt").c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    const DWORD attributes = GetFileAttributesA(path("link.txt").c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this host makes no symbolic links that it shows as such (Wine)";
    }
    expect_silent_success("link.txt");
    EXPECT_EQ(read_whole_file(path("data.txt")), new_content);
    EXPECT_NE(GetFileAttributesA(path("link.txt").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

    write_whole_file(path("data.txt"), old_content);
    if (!set_link_owner(path("link.txt"), "S-1-5-19")) {
        GTEST_SKIP() << "this user may not give a link another owner (the restore privilege)";
    }
    expect_silent_success("link.txt");
    EXPECT_EQ(read_whole_file(path("data.txt")), old_content);
}

}  // namespace

namespace {

// The -v lines of a run, sorted: the walk's order is the directory's.
std::vector<std::string> report_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A tree run's standard error: one line for each file that needs a look,
// in the order the run met them, then the summary, whose counts are given
// here and whose time and rate are the run's own.
void expect_tree_errors(const std::string& err, std::vector<std::string> problems, const std::string& counts) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        const std::size_t end = err.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its line end: " << err;
        lines.push_back(err.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_FALSE(lines.empty()) << "no summary";
    const std::string summary = lines.back();
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ(lines, problems);
    EXPECT_EQ(summary.substr(0, counts.size() + 2), counts + "; ") << summary;
    EXPECT_TRUE(std::regex_match(summary.substr(std::min(summary.size(), counts.size() + 2)),
                                 std::regex("[0-9]+\\.[0-9] s, [0-9]+ files/s")))
        << summary;
}

// The host's words for an error, as the program gives them: without the
// full stop and line end the host puts after them.
std::string host_words(DWORD error) {
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    while (length > 0 && std::strchr("\r\n. ", text[length - 1]) != nullptr) --length;
    return std::string(text, length);
}

struct TreeFile {
    std::string name;
    std::string content;
    DWORD attributes;
    std::string report;  // the -v line's outcome and reason
};

// rewrite-tree.exe over a small tree and a file named on its own: each file
// ends byte for byte as rewrite.exe leaves a copy of it, nested folders are
// walked, names found are used as the folder holds them (nul.txt is a
// file), a read-only file is left alone, and the report says so line by
// line, in its summary and in the exit status.
TEST_F(WindowsRewrite, TreeGivesEachFileWhatRewriteGives) {
    const std::vector<TreeFile> files = {
        {"a.txt", old_content, 0, "rewritten\t-"},
        {"short.txt", "x\n", 0, "not-of-format\tshort"},
        {"decoy-six.txt", "HEADER01\r\n42\r\nABCDEF\r\n", 0, "not-of-format\tshort"},
        {"nul.txt", old_content, 0, "rewritten\t-"},
        {"sub\\lf.txt", "H1\n42\nABCDEFGHIJKLM\n", 0, "rewritten\t-"},
        {"sub\\deeper\\four.txt", "HEADER01\r\n42\r\nABCDEFGHIJ\r\nFOURTH\r\n", 0, "rewritten\t-"},
        {"sub\\readonly.txt", old_content, FILE_ATTRIBUTE_READONLY, "left-alone\tmissing-right"},
    };
    for (const std::string root : {"tree", "copy"}) {
        for (const std::string folder : {"", "\\sub", "\\sub\\deeper"}) {
            ASSERT_TRUE(CreateDirectoryA(path(root + folder).c_str(), nullptr));
        }
        for (const TreeFile& file : files) {
            const std::wstring name = long_form(path(root + "\\" + file.name));
            write_wide(name, file.content);
            if (file.attributes != 0) SetFileAttributesW(name.c_str(), file.attributes);
        }
    }
    for (const TreeFile& file : files) run("\"\\\\?\\" + path("copy\\" + file.name) + "\"");
    write_whole_file(path("named.txt"), old_content);

    const RunResult result = run_tree("-v tree named.txt missing.txt");

    EXPECT_EQ(result.exit_code, 1u) << result.err;
    std::vector<std::string> expected_lines = {"rewritten\t-\tnamed.txt", "failed\terror\tmissing.txt"};
    for (const TreeFile& file : files) {
        EXPECT_EQ(read_wide(long_form(path("tree\\" + file.name))), read_wide(long_form(path("copy\\" + file.name))))
            << file.name;
        expected_lines.push_back(file.report + "\ttree\\" + file.name);
    }
    EXPECT_EQ(read_whole_file(path("named.txt")), new_content);
    EXPECT_EQ(read_wide(long_form(path("tree\\sub\\readonly.txt"))), old_content);
    std::sort(expected_lines.begin(), expected_lines.end());
    EXPECT_EQ(report_lines(result.out), expected_lines);
    // The read-only attribute is the program's own finding, without the
    // host's words; the missing operand has them.
    const std::string not_found = host_words(ERROR_FILE_NOT_FOUND);
    ASSERT_NE(not_found, "");
    expect_tree_errors(result.err,
                       {"rewrite-tree: left alone, for want of a right: tree\\sub\\readonly.txt",
                        "rewrite-tree: failed (" + not_found + "): missing.txt"},
                       "rewrite-tree: 5 rewritten, 2 not of the format; 2 need a look: 1 without the right, 1 failed (" +
                           not_found + ")");
    // Nothing is left beside the files.
    EXPECT_EQ(entries(path("tree")),
              (std::vector<std::string>{"a.txt", "decoy-six.txt", "nul.txt", "short.txt", "sub"}));
    EXPECT_EQ(entries(path("tree\\sub")), (std::vector<std::string>{"deeper", "lf.txt", "readonly.txt"}));
}

// A file reached by several names, found twice in the walk and named once
// more, is rewritten once: a second rewrite would quote it again. Without
// the read-only file, the run is clean: status 0.
TEST_F(WindowsRewrite, TreeRewritesAFileOnceWhateverItsNames) {
    ASSERT_TRUE(CreateDirectoryA(path("tree").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(path("tree\\sub").c_str(), nullptr));
    write_whole_file(path("tree\\one.txt"), old_content);
    if (!CreateHardLinkA(path("tree\\sub\\two.txt").c_str(), path("tree\\one.txt").c_str(), nullptr)) {
        GTEST_SKIP() << "hard links are not available here";
    }
    const RunResult result = run_tree("-v tree tree\\one.txt");
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(read_whole_file(path("tree\\one.txt")), new_content);
    EXPECT_EQ(read_whole_file(path("tree\\sub\\two.txt")), new_content);
    const std::vector<std::string> lines = report_lines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_TRUE(lines[0] == "rewritten\t-\ttree\\one.txt" || lines[0] == "rewritten\t-\ttree\\sub\\two.txt")
        << lines[0];
    expect_tree_errors(result.err, {}, "rewrite-tree: 1 rewritten, 0 not of the format");
}

}  // namespace

namespace {

// Every file below `root`, by its name there (folders joined by '\'): its
// bytes and the attributes a rewrite keeps. Anything left beside the files,
// a temporary file among them, shows as a name of its own.
std::map<std::string, std::string> tree_state(const std::string& root, const std::string& below = "") {
    std::map<std::string, std::string> state;
    const std::string folder = below.empty() ? root : root + "\\" + below;
    for (const std::string& name : entries(folder)) {
        const std::string relative = below.empty() ? name : below + "\\" + name;
        const DWORD attributes = GetFileAttributesA((folder + "\\" + name).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            const auto inner = tree_state(root, relative);
            state.insert(inner.begin(), inner.end());
            continue;
        }
        const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
        state[relative] = read_whole_file(folder + "\\" + name) + "|attributes " +
                          std::to_string(attributes & kept);
    }
    return state;
}

// A tree for a journaled run: `folders` folders of `files` files each, of
// every kind the run meets: files to quote, files quoted before the run
// (quoted again), third lines of 300 bytes and of one LF, files not of the
// format; a hidden file, and a file of two names in two folders.
void make_journal_tree(const std::string& root, int folders, int files) {
    ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr)) << root;
    for (int d = 0; d < folders; ++d) {
        const std::string folder = root + "\\d" + std::to_string(d);
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
        for (int f = 0; f < files; ++f) {
            const int n = d * files + f;
            std::string content = "HEADER01\r\n42\r\nLINE" + std::to_string(n) + "ABCDEFGH\r\n";
            if (n % 7 == 3) content = "HEADER01\r\n42\r\nABC\"QUOTED" + std::to_string(n) + "\"\r\n";
            if (n % 11 == 5) content = "H\n4\n" + std::string(300, static_cast<char>('a' + n % 26)) + "\n";
            if (n % 13 == 6) content = "HEADER01\r\n42\r\nAB\r\n";
            write_whole_file(folder + "\\f" + std::to_string(f) + ".txt", content);
        }
    }
    write_whole_file(root + "\\hidden.txt", old_content);
    SetFileAttributesA((root + "\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    write_whole_file(root + "\\d0\\linked.txt", "HEADER01\r\n42\r\nTWO NAMES\r\n");
    if (folders > 1) {
        CreateHardLinkA((root + "\\d1\\linked-too.txt").c_str(), (root + "\\d0\\linked.txt").c_str(), nullptr);
    }
}

std::uint64_t size_of(const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The new files a journal's file records name, by volume and number, read
// by its documented format: a line, then records of a 32-bit length, the
// body and its CRC-32; a file record's body is 'F', three byte strings, four
// numbers, two byte strings, the new file's volume and number, and a flag.
std::vector<std::pair<std::uint64_t, std::uint64_t>> new_files_in_journal(const std::string& name) {
    const std::string bytes = read_whole_file(name);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
    const auto number = [&bytes](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return value;
    };
    std::size_t at = std::string("rewrite-tree journal 1\n").size();
    while (at + 4 <= bytes.size()) {
        const std::size_t length = static_cast<std::size_t>(number(at, 4));
        if (length == 0 || at + 4 + length + 4 > bytes.size()) break;
        std::size_t field = at + 4;
        if (bytes[field] == 'F') {
            ++field;
            const auto skip_bytes = [&] { field += 8 + static_cast<std::size_t>(number(field, 8)); };
            for (int i = 0; i < 3; ++i) skip_bytes();
            field += 4 * 8;
            skip_bytes();
            skip_bytes();
            files.emplace_back(number(field, 8), number(field + 8, 8));
        }
        at += 4 + length + 4;
    }
    return files;
}

// A file's volume and number as the host's 128-bit form gives its lower half.
std::pair<std::uint64_t, std::uint64_t> number_of(const std::string& name) {
    const HANDLE file = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::pair<std::uint64_t, std::uint64_t> number = {0, 0};
    FILE_ID_INFO id;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        number.first = id.VolumeSerialNumber;
        std::memcpy(&number.second, id.FileId.Identifier, sizeof number.second);
    } else if (GetFileInformationByHandle(file, &information)) {
        number = {information.dwVolumeSerialNumber,
                  (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
    }
    CloseHandle(file);
    return number;
}

class WindowsJournal : public WindowsRewrite {
protected:
    // The tree as one uninterrupted run without a journal leaves it, from a
    // copy made alike.
    std::map<std::string, std::string> once_rewritten(int folders, int files) {
        make_journal_tree(path("plain"), folders, files);
        const RunResult plain = run_tree("-q plain");
        EXPECT_EQ(plain.exit_code, 0u) << plain.err;
        return tree_state(path("plain"));
    }
    // Waits, while the program runs, for its journal to pass `bytes`; false
    // when it ended first.
    static bool wait_for_journal(const Started& started, const std::string& journal, std::uint64_t bytes) {
        while (WaitForSingleObject(started.process.hProcess, 0) == WAIT_TIMEOUT) {
            if (size_of(journal) > bytes) return true;
        }
        return false;
    }
};

// A run with --journal gives the tree what a run without it gives; its
// journal is this user's alone. --undo then puts back every file that still
// holds what the run wrote, attributes and all, and leaves a file changed
// since the run alone, reported as changed; an undo run again finds the
// rest undone already and changes nothing.
TEST_F(WindowsJournal, AnUndoGivesTheTreeBackAndLeavesAFileChangedSinceAlone) {
    const auto expected = once_rewritten(3, 10);
    make_journal_tree(path("tree"), 3, 10);
    const auto original = tree_state(path("tree"));
    ASSERT_NE(original, expected);

    const RunResult result = run_tree("--journal j tree");
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(tree_state(path("tree")), expected);
    // This user's alone, nothing from the folder: Wine keeps no descriptor
    // and reports one built from the Unix mode, in which SYSTEM stands
    // beside the owner (a file made without the descriptor shows everyone
    // there too).
    const std::string me = sid_of_this_user();
    const std::string dacl = dacl_of(path("j"));
    EXPECT_TRUE(dacl == "D:P(A;;FA;;;" + me + ")" || dacl == "D:(A;;FA;;;SY)(A;;FA;;;" + me + ")") << dacl;

    write_whole_file(path("tree\\d1\\f3.txt"), "changed by hand\r\n");
    const RunResult undo = run_tree("-v --undo j");
    EXPECT_EQ(undo.exit_code, 1u) << undo.err;
    auto undone = original;
    undone["d1\\f3.txt"] = "changed by hand\r\n|attributes 0";
    EXPECT_EQ(tree_state(path("tree")), undone);
    std::size_t restored = 0;
    for (const std::string& line : report_lines(undo.out)) {
        if (line.rfind("restored\t-\ttree\\", 0) == 0) {
            ++restored;
        } else {
            EXPECT_EQ(line, "left-alone\tchanged\ttree\\d1\\f3.txt");
        }
    }
    // Each file the run changed but the one, the file of two names once.
    std::size_t changed_by_run = 0;
    for (const auto& [name, state] : original) changed_by_run += expected.at(name) != state ? 1u : 0u;
    const std::size_t two_names = original.count("d1\\linked-too.txt");
    EXPECT_EQ(restored, changed_by_run - two_names - 1) << undo.out;
    expect_tree_errors(undo.err, {"rewrite-tree: left alone, changed while it was read: tree\\d1\\f3.txt"},
                       "rewrite-tree: " + std::to_string(restored) + " restored; 1 needs a look: 1 changed");

    const RunResult again = run_tree("-v --undo j");
    EXPECT_EQ(again.exit_code, 1u) << again.err;
    EXPECT_EQ(report_lines(again.out), std::vector<std::string>{"left-alone\tchanged\ttree\\d1\\f3.txt"});
    EXPECT_EQ(tree_state(path("tree")), undone);
}

// A run killed at a moment of its own (TerminateProcess: nothing of it runs
// after) and finished by --resume leaves the tree byte for byte as one
// uninterrupted run does: no file quoted twice, none missed, files quoted
// before the run quoted again, and no temporary file left beside them.
TEST_F(WindowsJournal, AResumeAfterAKillFinishesTheRunExactly) {
    constexpr int folders = 8;
    constexpr int files = 40;
    const auto expected = once_rewritten(folders, files);
    std::uint32_t seed = GetTickCount();
    int killed = 0;
    int temporary_known = 0;
    int temporary_unknown = 0;
    for (int round = 0; round < 4; ++round) {
        remove_tree(path("tree"));
        make_journal_tree(path("tree"), folders, files);
        const std::string journal = "j" + std::to_string(round);
        Started started = start(widen("-j 8 --journal " + journal + " tree"), tree_program_path());
        ASSERT_TRUE(started.running) << "the program did not start: error " << started.start_error;
        // Past its header and a few of its files' records, at a different
        // point each round.
        seed = seed * 1103515245u + 12345u;
        const std::uint64_t threshold = 300 + (seed >> 8) % (1000 + 6000 * static_cast<std::uint64_t>(round));
        if (wait_for_journal(started, path(journal), threshold)) {
            killed += TerminateProcess(started.process.hProcess, 9) ? 1 : 0;
        }
        finish(started);
        // Where the host names a new file from its creation on, a kill
        // leaves it beside its original, which still holds the old content.
        // The resume removes each one the journal knows; one made after the
        // last durable record is not the run's by any record, and stays.
        const auto known = new_files_in_journal(path(journal));
        for (const auto& [name, state] : tree_state(path("tree"))) {
            const std::size_t cut = name.rfind('\\');
            if (is_temporary_name(cut == std::string::npos ? name : name.substr(cut + 1))) {
                const bool is_known =
                    std::find(known.begin(), known.end(), number_of(path("tree\\" + name))) != known.end();
                (is_known ? temporary_known : temporary_unknown) += 1;
            }
        }
        const RunResult resumed = run_tree("-v --resume " + journal);
        EXPECT_EQ(resumed.exit_code, 0u) << "round " << round << ": " << resumed.err;
        auto state = tree_state(path("tree"));
        for (auto at = state.begin(); at != state.end();) {
            const std::size_t cut = at->first.rfind('\\');
            if (!is_temporary_name(cut == std::string::npos ? at->first : at->first.substr(cut + 1))) {
                ++at;
                continue;
            }
            EXPECT_EQ(std::find(known.begin(), known.end(), number_of(path("tree\\" + at->first))), known.end())
                << "round " << round << ": " << at->first << ", a new file the journal knows, was left";
            at = state.erase(at);
        }
        EXPECT_EQ(state, expected) << "round " << round << ", journal past " << threshold;
        // The files the resume did are each named once.
        const std::vector<std::string> lines = report_lines(resumed.out);
        EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << resumed.out;
    }
    EXPECT_GT(killed, 0) << "no run was caught before its end";
    RecordProperty("killed", killed);
    RecordProperty("temporary_known", temporary_known);
    RecordProperty("temporary_unknown", temporary_unknown);
}

// The journal is never made inside the tree it records, however it is
// named (status 2), nor over a file that is there already; either way the
// tree and the file are as they were.
TEST_F(WindowsJournal, TheJournalIsNeverInsideTheTreeNorOverAFile) {
    make_journal_tree(path("tree"), 2, 3);
    const auto original = tree_state(path("tree"));
    for (const std::string& journal : {std::string("tree\\j"), std::string("tree\\d1\\j"), path("tree\\d0\\j"),
                                       std::string("tree\\d0\\..\\j")}) {
        const RunResult inside = run_tree("--journal \"" + journal + "\" tree");
        EXPECT_EQ(inside.exit_code, 2u) << journal << ": " << inside.err;
        EXPECT_NE(inside.err.find("keep it outside the tree"), std::string::npos) << inside.err;
        EXPECT_EQ(tree_state(path("tree")), original) << journal;
    }
    write_whole_file(path("existing"), "not a journal\r\n");
    const RunResult over = run_tree("--journal existing tree");
    EXPECT_EQ(over.exit_code, 1u) << over.err;
    EXPECT_NE(over.err.find("existing: cannot make the journal"), std::string::npos) << over.err;
    EXPECT_EQ(read_whole_file(path("existing")), "not a journal\r\n");
    EXPECT_EQ(tree_state(path("tree")), original);
}

// While one run works on a tree, a run, an undo or a resume over it, over
// a folder inside it or over the folder that holds it is refused at once,
// named, and changes nothing:
// the first run's files are each quoted once. Once the first has ended,
// the tree is free again.
TEST_F(WindowsJournal, ASecondRunOverATreeOneWorksOnIsRefused) {
    constexpr int folders = 6;
    constexpr int files = 50;
    const auto expected = once_rewritten(folders, files);
    make_journal_tree(path("tree"), folders, files);
    Started first = start(widen("-j 1 --journal first tree"), tree_program_path(), "-first");
    ASSERT_TRUE(first.running) << "the program did not start: error " << first.start_error;
    ASSERT_TRUE(wait_for_journal(first, path("first"), 200)) << "the first run ended before it was caught";
    for (const std::string& second : std::vector<std::string>{"-v tree", "-v tree\\d2", "-v \"" + path("tree") + "\"", "-v .",
                                      "-v --journal second tree", "-v --resume first", "-v --undo first"}) {
        const RunResult refused = run_tree(second);
        EXPECT_EQ(refused.exit_code, 1u) << second << ": " << refused.err;
        EXPECT_EQ(refused.out, "") << second;
        EXPECT_NE(refused.err.find("is working on this tree; nothing was changed"), std::string::npos)
            << second << ": " << refused.err;
    }
    EXPECT_EQ(GetFileAttributesA(path("second").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(WaitForSingleObject(first.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the first run ended while the others were tried: they proved nothing";
    const RunResult ended = finish(first);
    EXPECT_EQ(ended.exit_code, 0u) << ended.err;
    EXPECT_EQ(tree_state(path("tree")), expected);
    const RunResult after = run_tree("-n tree");
    EXPECT_EQ(after.exit_code, 0u) << after.err;
}

}  // namespace
