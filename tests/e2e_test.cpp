// The built program on real files: what comes back, and what is left alone.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "rewrite_cases.h"

namespace {

class RewriteCases : public TemporaryDirectoryTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RewriteCases, FileComesBackAsExpected) {
    const FileCase& c = GetParam();
    write_whole_file(path("data.txt"), c.old_file);
    const RunResult result = rewrite_file_named("data.txt");
    EXPECT_SILENT_SUCCESS(result);
    // An empty new_file in a case means that the file must come back unchanged.
    const std::string expected = c.new_file.empty() ? c.old_file : c.new_file;
    EXPECT_EQ(read_whole_file(path("data.txt")), expected);
    // The listing also shows that no temporary file stayed behind.
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"data.txt"});
}

// The case names become part of the test names, so they must be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Rewrite, RewriteCases, ::testing::ValuesIn(rewrite_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TemporaryDirectoryTest, ArgumentsThatNameNoFileChangeNothing) {
    const std::string content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
    write_whole_file(path("ab"), content);
    write_whole_file(path("data.txt"), content);
    // No argument, two arguments, names too short, blank or missing, and things that are not
    // regular files. The lengths 259 and 260 lie on either side of the 260-byte mark before any
    // directory is put in front. Each run must still end with status 0 and print nothing.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {"data.txt", "data.txt"},
             {"ab"},
             {""},
             {"   "},
             {",data.txt"},
             {"missing.txt"},
             {std::string(259, 'n')},
             {std::string(260, 'n')},
             {std::string(4000, 'n')},
             {"/dev/null"},
             {"."},
             {directory_}}) {
        const RunResult result = rewrite(arguments);
        EXPECT_SILENT_SUCCESS(result);
    }
    EXPECT_EQ(read_whole_file(path("ab")), content);
    EXPECT_EQ(read_whole_file(path("data.txt")), content);
    // Besides the unchanged contents, this shows that no run created a file under one of the
    // missing names.
    EXPECT_EQ(directory_entries(directory_), (std::vector<std::string>{"ab", "data.txt"}));
}

// Three bytes pass the length check even when the third is a blank; the
// open then drops the blank.
TEST_F(TemporaryDirectoryTest, ThreeByteNameEndingInABlankOpensTheShorterName) {
    write_whole_file(path("ab"), "HEADER01\r\n42\r\nABCDEFGHIJ\r\n");
    // The argument is "ab" and a blank, while the directory holds only "ab"; the changed content
    // proves that the shorter name was opened.
    EXPECT_SILENT_SUCCESS(rewrite({"ab "}));
    EXPECT_EQ(read_whole_file(path("ab")), "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n");
}

TEST_F(TemporaryDirectoryTest, NameWithTrailingSeparatorAndAbsoluteNameOpenTheFile) {
    write_whole_file(path("data.txt"), "HEADER01\r\n42\r\nABCDEFGHIJ\r\n");
    EXPECT_SILENT_SUCCESS(rewrite({"data.txt/"}));
    EXPECT_EQ(read_whole_file(path("data.txt")), "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n");
    EXPECT_SILENT_SUCCESS(rewrite({path("data.txt")}));
    // The second run works on the first one's output. It again puts a quote after the third byte
    // and one at the end of the line, so ABC"DEFGHIJ" becomes ABC""DEFGHIJ"".
    EXPECT_EQ(read_whole_file(path("data.txt")), "HEADER01\r\n42\r\nABC\"\"DEFGHIJ\"\"\r\n");
}

TEST_F(TemporaryDirectoryTest, FilesTheUserMayNotTouchAreLeftAlone) {
    // Only root can switch to another user, and root itself would pass the permission bits set
    // below.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    const std::string content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
    write_whole_file(path("readonly.txt"), content);
    chmod(path("readonly.txt").c_str(), 0444);
    write_whole_file(path("secret.txt"), content);
    // The files belong to root, so for the other user 0444 allows reading but not writing, and
    // 0200 allows neither.
    chmod(path("secret.txt").c_str(), 0200);
    EXPECT_SILENT_SUCCESS(rewrite({"readonly.txt"}, true));
    EXPECT_SILENT_SUCCESS(rewrite({"secret.txt"}, true));
    EXPECT_EQ(read_whole_file(path("readonly.txt")), content);
    EXPECT_EQ(read_whole_file(path("secret.txt")), content);
    // The directory is open to everyone, so the other user could have created a file beside these
    // two; the listing shows that none remains.
    EXPECT_EQ(directory_entries(directory_),
              (std::vector<std::string>{"readonly.txt", "secret.txt"}));
}

}  // namespace
