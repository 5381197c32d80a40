// The entry and the rewrite over the fake platform: what is read, what is
// written, in how many platform calls, and what failures leave behind.

#include <string>

#include "rewrite/rewrite.h"
#include "stream_test_support.h"

namespace {

int run(const char* name) {
    char program[] = "rewrite";
    std::string argument = name;
    char* arguments[] = {program, argument.data(), nullptr};
    return rewrite_entry(2, arguments);
}

const std::string ordinary = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
const std::string rewritten = "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n";

TEST_F(FakePlatformTest, SmallFileTakesOneReadAndItsRewriteOneWrite) {
    fake::add_file("f.txt", ordinary);
    EXPECT_EQ(run("f.txt"), 0);
    const fake::File& file = *fake::find_file("f.txt");
    EXPECT_EQ(file.bytes, rewritten);
    ASSERT_EQ(file.writes.size(), 1u);
    EXPECT_EQ(file.writes[0], rewritten);
    EXPECT_EQ(fake::state().calls[fake::Call::read], 1);
    EXPECT_EQ(fake::state().calls[fake::Call::write], 1);
    EXPECT_TRUE(fake::state().handles.empty());
}

// The fake checks that every platform call of the run is made with
// interrupts held; here, that every hold is given back.
TEST_F(FakePlatformTest, InterruptsAreHeldDuringEveryStreamOperationAndThenReleased) {
    fake::add_file("f.txt", ordinary);
    EXPECT_EQ(run("f.txt"), 0);
    EXPECT_EQ(fake::state().interrupts_held, 0);
}

TEST_F(FakePlatformTest, RejectedFileIsOnlyRead) {
    fake::add_file("f.txt", "HEADER01\r\n42\r\nABCDEF\r\n");
    EXPECT_EQ(run("f.txt"), 0);
    EXPECT_EQ(fake::find_file("f.txt")->bytes, "HEADER01\r\n42\r\nABCDEF\r\n");
    EXPECT_EQ(fake::state().calls[fake::Call::write], 0);
    EXPECT_EQ(fake::state().calls[fake::Call::open_replacement], 0);
    EXPECT_TRUE(fake::state().handles.empty());
}

TEST_F(FakePlatformTest, ArgumentCountAndLengthAreCheckedBeforeAnyOpen) {
    fake::add_file("ab", ordinary);
    char program[] = "rewrite";
    char name[] = "ab";
    char* one[] = {program, nullptr};
    char* three[] = {program, name, name, nullptr};
    EXPECT_EQ(rewrite_entry(1, one), 0);
    EXPECT_EQ(rewrite_entry(3, three), 0);
    EXPECT_EQ(run("ab"), 0);
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(fake::state().calls[fake::Call::qualify], 0);
    EXPECT_EQ(fake::find_file("ab")->bytes, ordinary);
}

// Every platform call of the rewrite fails in turn: the file keeps its old
// content unless the new content was put in place whole, and nothing else is
// left behind.
TEST_F(FakePlatformTest, EveryFailurePointLeavesTheOldOrTheNewContent) {
    for (fake::Call call : {fake::Call::qualify, fake::Call::open, fake::Call::seek,
                            fake::Call::read, fake::Call::identify, fake::Call::close,
                            fake::Call::open_replacement, fake::Call::write, fake::Call::commit}) {
        for (int nth = 1; nth <= 2; ++nth) {
            for (bool from_then_on : {false, true}) {
                for (platform::Status status :
                     {platform::Status::failed, platform::Status::too_many_open_files}) {
                    fake::reset();
                    fake::add_file("f.txt", ordinary);
                    fake::state().failures[call] = {
                        .on_call = nth, .from_then_on = from_then_on, .status = status};
                    EXPECT_EQ(run("f.txt"), 0);
                    close_all_streams();
                    const fake::File& file = *fake::find_file("f.txt");
                    EXPECT_TRUE(file.bytes == ordinary || file.bytes == rewritten)
                        << static_cast<int>(call) << " " << nth << " " << from_then_on << ": "
                        << file.bytes;
                    EXPECT_EQ(fake::state().files.size(), 1u);
                    EXPECT_TRUE(fake::state().handles.empty());
                }
            }
        }
    }
}

TEST_F(FakePlatformTest, FailedOrShortWriteKeepsTheOldContent) {
    for (const fake::Failure& failure :
         {fake::Failure{}, fake::Failure{.status = platform::Status::ok, .accepted = 5}}) {
        fake::reset();
        fake::add_file("f.txt", ordinary);
        fake::state().failures[fake::Call::write] = failure;
        EXPECT_EQ(run("f.txt"), 0);
        EXPECT_EQ(fake::find_file("f.txt")->bytes, ordinary);
        EXPECT_EQ(fake::state().calls[fake::Call::commit], 0);
        EXPECT_EQ(fake::state().calls[fake::Call::abandon], 1);
        EXPECT_EQ(fake::state().files.size(), 1u);
    }
}

TEST_F(FakePlatformTest, ReplacementIsWrittenAndPutInPlaceAtTheClose) {
    fake::add_file("f.txt", ordinary);
    EXPECT_EQ(run("f.txt"), 0);
    const std::vector<fake::Call>& log = fake::state().call_log;
    const auto commit = std::find(log.begin(), log.end(), fake::Call::commit);
    const auto write = std::find(log.begin(), log.end(), fake::Call::write);
    ASSERT_NE(commit, log.end());
    EXPECT_LT(write, commit);
    EXPECT_EQ(fake::state().calls[fake::Call::open_replacement], 1);
}

TEST_F(FakePlatformTest, FileHeldByAnotherOpenerIsNotRewritten) {
    fake::add_file("f.txt", ordinary);
    fake::state().files.begin()->second.held_by_another_opener = true;
    EXPECT_EQ(run("f.txt"), 0);
    EXPECT_EQ(fake::find_file("f.txt")->bytes, ordinary);
}

TEST_F(FakePlatformTest, QuotingWorksInPlace) {
    struct Case {
        const char* line;
        const char* quoted;
    };
    for (const Case& c : {Case{"ABCDEFG", "ABC\"DEFG\""}, Case{"ABCDEFGH", "ABC\"DEFGH\""},
                          Case{"ABC\"DEFG\"", "ABC\"\"DEFG\"\""}}) {
        ThirdLine line = {};
        std::strcpy(line, c.line);
        quote_third_line(line);
        EXPECT_STREQ(line, c.quoted);
    }
    ThirdLine longest = {};
    std::memset(longest, 'x', third_line_capacity - 2);  // 266 bytes, after the last is taken off
    quote_third_line(longest);
    EXPECT_EQ(std::strlen(longest), static_cast<std::size_t>(third_line_size - 1));
    EXPECT_EQ(longest[3], '"');
    EXPECT_EQ(longest[third_line_size - 2], '"');
}

TEST_F(FakePlatformTest, DropLastByteTakesWhateverIsLast) {
    char line[12] = "AB\n";
    drop_last_byte(line);
    EXPECT_STREQ(line, "AB");
    drop_last_byte(line);
    EXPECT_STREQ(line, "A");
    char empty[4] = {'\0', 'A', '\n', '\0'};
    drop_last_byte(empty);
    EXPECT_EQ(empty[1], 'A');
}

}  // namespace
