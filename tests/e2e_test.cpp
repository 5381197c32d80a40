// The built program on real files: what comes back, and what is left alone.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"

namespace {

// Lines of a file: "\r\n" is written as ⏎ in the names of the cases.
std::string quoted(const std::string& text) { return text.substr(0, 3) + "\"" + text.substr(3) + "\""; }

struct FileCase {
    const char* name;
    std::string old_file;
    std::string new_file;  // empty: the file is left as it was
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class RewriteCases : public TemporaryDirectoryTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RewriteCases, FileComesBackAsExpected) {
    const FileCase& c = GetParam();
    write_whole_file(path("data.txt"), c.old_file);
    const RunResult result = rewrite_file_named("data.txt");
    EXPECT_SILENT_SUCCESS(result);
    const std::string expected = c.new_file.empty() ? c.old_file : c.new_file;
    EXPECT_EQ(read_whole_file(path("data.txt")), expected);
    EXPECT_EQ(directory_entries(directory_), std::vector<std::string>{"data.txt"});
}

const std::string x265(265, 'x');
const std::string x266(266, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rewrite, RewriteCases,
    ::testing::Values(
        FileCase{"ordinary", "HEADER01\r\n42\r\nABCDEFGHIJ\r\n", "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n"},
        FileCase{"shortest_third", "HEADER01\r\n42\r\nABCDEFG\r\n", "HEADER01\r\n42\r\nABC\"DEFG\"\r\n"},
        FileCase{"third_one_short", "HEADER01\r\n42\r\nABCDEF\r\n", ""},
        FileCase{"quotes_present", "HEADER01\r\n42\r\nABC\"DEFG\"\r\n", "HEADER01\r\n42\r\nABC\"\"DEFG\"\"\r\n"},
        FileCase{"more_lines", "A1\r\nB2\r\nABCDEFGH\r\nLINE4\r\nLINE5\r\n", "A1\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"no_final_line_end_10", "A1\r\nB2\r\nABCDEFGHIJ", "A1\r\nB2\r\nABC\"DEFGHI\"\r\n"},
        FileCase{"no_final_line_end_8", "A1\r\nB2\r\nABCDEFGH", "A1\r\nB2\r\nABC\"DEFG\"\r\n"},
        FileCase{"no_final_line_end_7", "A1\r\nB2\r\nABCDEFG", ""},
        FileCase{"empty_first_second", "\r\n\r\nABCDEFGH\r\n", "\r\n\r\nABC\"DEFGH\"\r\n"},
        FileCase{"first_11_to_13", "ABCDEFGHIJK\r\n0123456789\r\nZZ\r\n", "ABCDEFGHIJ\r\n\r\n012\"3456789\"\r\n"},
        FileCase{"first_14_to_20", "ABCDEFGHIJKLMNOPQRST\r\nXY\r\n0123456789\r\n", ""},
        FileCase{"first_21_plus", "ABCDEFGHIJKLMNOPQRSTUV\r\nXY\r\n0123456789\r\n", "ABCDEFGHIJ\r\nLM\r\nOPQ\"RSTUV\"\r\n"},
        FileCase{"second_3_to_9", "HEAD\r\nXYZ\r\n0123456789\r\n", ""},
        FileCase{"second_exactly_3", "HEAD\r\nXYZ\r\nABCDEFGHIJ\r\n", ""},
        FileCase{"second_10_plus", "HEAD\r\nXYZABCDEFGH\r\n0123456789\r\n", "HEAD\r\nXY\r\nABC\"DEFGH\"\r\n"},
        FileCase{"second_12", "HEAD\r\nXYZ123456789\r\nrest\r\n", "HEAD\r\nXY\r\n123\"456789\"\r\n"},
        FileCase{"zero_in_third", std::string("A1\r\nB2\r\nABCDEFGH\0IJ\r\n", 21), "A1\r\nB2\r\nABC\"DEFG\"\r\n"},
        FileCase{"zero_early_in_third", std::string("A1\r\nB2\r\nABC\0EFGHIJ\r\n", 21), ""},
        FileCase{"first_starts_with_zero", std::string("\0A\r\nB2\r\nABCDEFGH\r\n", 18), "\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"lf_line_ends", "HEADER01\n42\nABCDEFGHIJ\n", "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n"},
        FileCase{"one_long_line", "ABCDEFGHIJKLMNOPQRSTU\r\n", "ABCDEFGHIJ\r\nLM\r\nOPQ\"RSTU\"\r\n"},
        FileCase{"third_265", "A\r\nB\r\n" + x265 + "\r\n", "A\r\nB\r\n" + quoted(x265) + "\r\n"},
        FileCase{"third_266", "A\r\nB\r\n" + x266 + "\r\n", "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"third_267", "A\r\nB\r\n" + x266 + "y\r\n", "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"third_300", "A\r\nB\r\n" + x266 + std::string(34, 'y') + "\r\n",
                 "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"ctrl_z_at_end", "A1\r\nB2\r\nABCDEFGH\r\n\x1a", "A1\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"high_bytes", "\xe4\xf6\r\n\xff\r\n\x80\x81\x82\x83\x84\x85\x86\x87\r\n",
                 "\xe4\xf6\r\n\xff\r\n\x80\x81\x82\"\x83\x84\x85\x86\x87\"\r\n"},
        FileCase{"empty", "", ""},
        FileCase{"one_short_line", "ABCDEFGHIJ\r\n", ""},
        FileCase{"two_short_lines", "ABCDEFGHIJ\r\n42\r\n", ""},
        FileCase{"third_6_as_read", "A1\r\nB2\r\nABCDEF\r\n", ""},
        FileCase{"lone_cr_counts", "A1\r\nB2\r\nABC\rEFG\r\n", "A1\r\nB2\r\nABC\"\rEFG\"\r\n"},
        FileCase{"nul_first_bytes", std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12), ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TemporaryDirectoryTest, ArgumentsThatNameNoFileChangeNothing) {
    const std::string content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
    write_whole_file(path("ab"), content);
    write_whole_file(path("data.txt"), content);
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
    EXPECT_EQ(directory_entries(directory_), (std::vector<std::string>{"ab", "data.txt"}));
}

// Three bytes pass the length check even when the third is a blank; the
// open then drops the blank.
TEST_F(TemporaryDirectoryTest, ThreeByteNameEndingInABlankOpensTheShorterName) {
    write_whole_file(path("ab"), "HEADER01\r\n42\r\nABCDEFGHIJ\r\n");
    EXPECT_SILENT_SUCCESS(rewrite({"ab "}));
    EXPECT_EQ(read_whole_file(path("ab")), "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n");
}

TEST_F(TemporaryDirectoryTest, NameWithTrailingSeparatorAndAbsoluteNameOpenTheFile) {
    write_whole_file(path("data.txt"), "HEADER01\r\n42\r\nABCDEFGHIJ\r\n");
    EXPECT_SILENT_SUCCESS(rewrite({"data.txt/"}));
    EXPECT_EQ(read_whole_file(path("data.txt")), "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n");
    EXPECT_SILENT_SUCCESS(rewrite({path("data.txt")}));
    EXPECT_EQ(read_whole_file(path("data.txt")), "HEADER01\r\n42\r\nABC\"\"DEFGHIJ\"\"\r\n");
}

TEST_F(TemporaryDirectoryTest, FilesTheUserMayNotTouchAreLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    const std::string content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
    write_whole_file(path("readonly.txt"), content);
    chmod(path("readonly.txt").c_str(), 0444);
    write_whole_file(path("secret.txt"), content);
    chmod(path("secret.txt").c_str(), 0200);
    EXPECT_SILENT_SUCCESS(rewrite({"readonly.txt"}, true));
    EXPECT_SILENT_SUCCESS(rewrite({"secret.txt"}, true));
    EXPECT_EQ(read_whole_file(path("readonly.txt")), content);
    EXPECT_EQ(read_whole_file(path("secret.txt")), content);
    EXPECT_EQ(directory_entries(directory_),
              (std::vector<std::string>{"readonly.txt", "secret.txt"}));
}

}  // namespace
