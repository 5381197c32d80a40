// The text rules of reading, over the fake platform.

#include <string>
#include <vector>

#include "stream_test_support.h"

namespace {

using Lines = std::vector<std::string>;

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char Z = 26;

// The capacity is the size handed to read_line and counts its zero byte, so a line holds at most
// capacity - 1 characters; the lines are what successive calls must deliver, in order, until one
// returns null.
struct ReadCase {
    const char* name;
    std::string file;
    std::int32_t capacity;
    Lines lines;
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of its
// raw bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadLineCases : public FakePlatformTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLineCases, DeliversTheLinesOfTheFile) {
    const ReadCase& c = GetParam();
    fake::add_file("f", c.file);
    EXPECT_EQ(read_lines(c.capacity), c.lines);
}


// With capacity 4 a piece takes three characters: ABDEFG and LF come as ABD, EFG and a lone LF. CR
// LF counts as one character, so ten letters with CR LF just fit capacity 12 (10 + 1 + zero byte),
// while eleven push the LF into a call of its own. Only one Ctrl-Z at the very end is dropped.
// Literals are split after \x1a because a hex escape would swallow a following B, and texts with a
// zero byte carry their length or they would end at it.
INSTANTIATE_TEST_SUITE_P(
    TextRules, ReadLineCases,
    ::testing::Values(
        ReadCase{"empty", "", 12, {}},
        ReadCase{"crlf", "AB\r\nDE\r\n", 12, {"AB\n", "DE\n"}},
        ReadCase{"lf_only", "AB\nDE\n", 12, {"AB\n", "DE\n"}},
        ReadCase{"lone_cr_is_data", "A\rB\n", 12, {"A\rB\n"}},
        ReadCase{"cr_last_byte", "AB\r", 12, {"AB\r"}},
        ReadCase{"ctrl_z_last_byte", "AB\x1a", 12, {"AB"}},
        ReadCase{"single_ctrl_z", "\x1a", 12, {}},
        ReadCase{"ctrl_z_inside", "A\x1a" "B\n", 12, {"A\x1a" "B\n"}},
        ReadCase{"two_ctrl_z_at_end", "AB\x1a\x1a", 12, {"AB\x1a"}},
        ReadCase{"crlf_then_ctrl_z", "AB\r\n\x1a", 12, {"AB\n"}},
        ReadCase{"cr_then_final_ctrl_z", "AB\r\x1a", 12, {"AB\r"}},
        ReadCase{"zero_byte_is_data", std::string("AB\0DE\n", 6), 12, {std::string("AB\0DE\n", 6)}},
        ReadCase{"capacity_4_split", "ABDEF\n", 4, {"ABD", "EF\n"}},
        ReadCase{"capacity_4_lf_alone", "ABDEFG\n", 4, {"ABD", "EFG", "\n"}},
        ReadCase{"eleven_letters", "ABCDEFGHIJK\n", 12, {"ABCDEFGHIJK", "\n"}},
        ReadCase{"ten_letters_crlf", "ABCDEFGHIJ\r\n", 12, {"ABCDEFGHIJ\n"}},
        ReadCase{"no_final_lf", "AB\nCD", 12, {"AB\n", "CD"}},
        ReadCase{"capacity_2", "AB\n", 2, {"A", "B", "\n"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The lines must not depend on where the platform's reads cut the bytes. A
// pipe may return any number of bytes, so every cut point can be tried; the
// bytes hold no Ctrl-Z, which ends a pipe's input at once.
TEST_F(FakePlatformTest, LinesDoNotDependOnWhereReadsCut) {
    const std::string file = "AB\r\nC\rD\r\r\nE\n\r\n\rF\r";
    // In C CR D CR CR LF only the CR directly before the LF is taken with it; the one before that
    // stays data, as does the CR that ends the file.
    const Lines whole = {"AB\n", "C\rD\r\n", "E\n", "\n", "\rF\r"};
    for (std::size_t first = 1; first <= file.size(); ++first) {
        for (std::size_t second = 1; second <= 3; ++second) {
            // SetUp runs once per test, not per pass, so each pass clears the fake itself.
            fake::reset();
            fake::add_file("f", file, platform::HandleKind::pipe);
            fake::state().read_sizes = {first, second, 1, second, first};
            EXPECT_EQ(read_lines(), whole) << "cut after " << first << " then " << second;
        }
    }
}

// On a disk file a read is short only at the end, so the cuts that matter
// are the 4096-byte boundaries: the same bytes are placed across one.
TEST_F(FakePlatformTest, CrLfAcrossTheBufferBoundaryIsOneLf) {
    // Padding runs from 4092 to 4097. At 4095 the CR is the last byte of the first buffer and its
    // LF opens the next; at 4092 the lone CR after A ends the buffer and B follows, so it must
    // stay data.
    for (std::size_t padding = stream_buffer_bytes - 4; padding <= stream_buffer_bytes + 1; ++padding) {
        fake::reset();
        std::string file(padding, 'x');
        file += "\r\nA\rB\r\n";
        fake::add_file("f", file);
        const Lines lines = read_lines(8192);
        ASSERT_EQ(lines.size(), 2u) << padding;
        EXPECT_EQ(lines[0], std::string(padding, 'x') + "\n") << padding;
        EXPECT_EQ(lines[1], "A\rB\n") << padding;
    }
}

// A CR that is the only byte a read brings needs one more byte to decide.
TEST_F(FakePlatformTest, LoneCrReadIsSettledByOneMoreByte) {
    // What follows the CR decides: an LF makes one line end, a letter leaves the CR as data, and
    // so does the end of the input.
    for (const auto& [file, expected] : std::vector<std::pair<std::string, Lines>>{
             {"\r\nA\n", {"\n", "A\n"}}, {"\rA\n", {"\rA\n"}}, {"\r", {"\r"}}}) {
        fake::reset();
        fake::add_file("f", file, platform::HandleKind::pipe);
        fake::state().read_sizes = {1};
        EXPECT_EQ(read_lines(), expected);
    }
}

// 4095 x's and the Ctrl-Z fill one 4096-byte read exactly, so that read alone cannot show whether
// the file ends there. If nothing follows, the Ctrl-Z is dropped; with a y behind it, all 4097
// bytes are delivered.
TEST_F(FakePlatformTest, CtrlZEndingAFullReadIsDataUnlessTheFileEndsThere) {
    std::string full(stream_buffer_bytes - 1, 'x');
    full.push_back(Z);
    fake::add_file("f", full);
    Lines lines = read_lines(8192);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(stream_buffer_bytes - 1, 'x'));

    fake::reset();
    fake::add_file("f", full + "y");
    lines = read_lines(8192);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], full + "y");
}

TEST_F(FakePlatformTest, DeviceInputEndsForGoodAtItsFirstCtrlZ) {
    fake::add_file("f", "AB\r\x1a" "CD\n", platform::HandleKind::pipe);
    EXPECT_EQ(read_lines(), Lines({"AB\r"}));
    fake::reset();
    fake::add_file("f", "AB\n\x1a" "CD\n", platform::HandleKind::character_device);
    // The reads bring AB, then LF, then the Ctrl-Z at the head of the last four bytes, so the end
    // is found with no line begun.
    fake::state().read_sizes = {2, 1, 4};
    EXPECT_EQ(read_lines(), Lines({"AB\n"}));
}

TEST_F(FakePlatformTest, EndOfFileLeavesTheLineBufferUntouchedAndLasts) {
    fake::add_file("f", "AB");
    TextStream* stream = open_text_stream("f", "r");
    ASSERT_NE(stream, nullptr);
    char line[12] = "untouched";
    ASSERT_NE(read_line(stream, line, 12), nullptr);
    EXPECT_STREQ(line, "AB");
    std::strcpy(line, "untouched");
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_STREQ(line, "untouched");
    EXPECT_TRUE(close_stream(stream));
}

TEST_F(FakePlatformTest, ReadErrorIsStickyAndSpoilsTheLineUnderWay) {
    fake::add_file("f", "ABCDEFGH\n");
    fake::state().read_sizes = {3};
    fake::state().failures[fake::Call::read] = {.on_call = 2};
    // A short read on a disk file would pass for its end; as a pipe the stream must read again
    // after ABC, and that second read fails.
    fake::state().files.begin()->second.kind = platform::HandleKind::pipe;
    TextStream* stream = open_text_stream("f", "r");
    ASSERT_NE(stream, nullptr);
    char line[12] = {};
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_EQ(std::string(line, 3), "ABC");  // stored, but no zero byte behind
    const int reads = fake::state().calls[fake::Call::read];
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_EQ(fake::state().calls[fake::Call::read], reads);
}

// A write stream refuses to read, as a C library's stream refuses the wrong
// direction: the call fails and spoils the stream for good, and neither the
// output it holds nor its file is touched. A replacement is then given up,
// so its file keeps the old content.
TEST_F(FakePlatformTest, ReadOnAWriteStreamFailsForGoodAndTouchesNothing) {
    const std::string old_file = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
    for (bool replacement : {false, true}) {
        fake::reset();
        fake::add_file("f", old_file);
        TextStream* stream = open_text_stream("f", replacement ? "r" : "w");
        ASSERT_NE(stream, nullptr);
        if (replacement) stream = open_replacement_stream(stream, "f");
        ASSERT_NE(stream, nullptr);
        // The result counts the line end as one: 8 + 1.
        ASSERT_EQ(write_line(stream, "HEADER01"), 9);
        const int reads = fake::state().calls[fake::Call::read];
        char line[12] = "untouched";
        EXPECT_EQ(read_line(stream, line, 12), nullptr) << replacement;
        EXPECT_STREQ(line, "untouched") << replacement;
        EXPECT_EQ(read_line(stream, line, 12), nullptr) << replacement;
        EXPECT_EQ(write_line(stream, "42"), -1) << replacement;
        EXPECT_FALSE(close_stream(stream)) << replacement;
        EXPECT_EQ(fake::state().calls[fake::Call::read], reads) << replacement;
        EXPECT_EQ(fake::state().calls[fake::Call::write], 0) << replacement;
        EXPECT_EQ(fake::state().calls[fake::Call::commit], 0) << replacement;
        // Opening with "w" has already emptied the file, so without a write it stays empty; the
        // replacement leaves the old bytes in place.
        EXPECT_EQ(fake::find_file("f")->bytes, replacement ? old_file : "") << replacement;
        close_all_streams();
    }
}

TEST_F(FakePlatformTest, SmallFileTakesOneReadPlusOneThatFindsTheEnd) {
    fake::add_file("f", "HEADER01\r\n42\r\nABCDEFGHIJ\r\n");
    TextStream* stream = open_text_stream("f", "r");
    char line[268];
    for (int i = 0; i < 3; ++i) ASSERT_NE(read_line(stream, line, 268), nullptr);
    // All 26 bytes came with the first read; the end is looked for only when a fourth line is
    // asked for.
    EXPECT_EQ(fake::state().calls[fake::Call::read], 1);
    EXPECT_EQ(read_line(stream, line, 268), nullptr);
    EXPECT_EQ(fake::state().calls[fake::Call::read], 2);
    close_stream(stream);
}

TEST_F(FakePlatformTest, ClosingAReadStreamWithUnreadLinesChangesNothing) {
    fake::add_file("f", "A\nB\nC\n");
    TextStream* stream = open_text_stream("f", "r");
    char line[12];
    read_line(stream, line, 12);
    EXPECT_TRUE(close_stream(stream));
    EXPECT_EQ(fake::find_file("f")->bytes, "A\nB\nC\n");
    EXPECT_TRUE(fake::find_file("f")->writes.empty());
    EXPECT_FALSE(close_stream(stream));
}

}  // namespace
