// The entry and the rewrite over the fake platform: what is read, what is
// written, in how many platform calls, and what failures leave behind.

#include <string>

#include "rewrite/rewrite.h"
#include "rewrite_cases.h"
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

// The cases every host's program must give byte for byte, over the fake.
class RewriteCases : public FakePlatformTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RewriteCases, FileComesBackAsExpected) {
    const FileCase& c = GetParam();
    fake::add_file("data.txt", c.old_file);
    EXPECT_EQ(run("data.txt"), 0);
    EXPECT_EQ(fake::find_file("data.txt")->bytes, c.new_file.empty() ? c.old_file : c.new_file);
    EXPECT_EQ(fake::state().files.size(), 1u);
    EXPECT_TRUE(fake::state().handles.empty());
}

INSTANTIATE_TEST_SUITE_P(Rewrite, RewriteCases, ::testing::ValuesIn(rewrite_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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

// What the commit puts in place must already be the whole new content,
// whether it is a new file or the file itself (more than one link): a commit
// made before the output was written would put the old or no content there.
TEST_F(FakePlatformTest, ReplacementHoldsTheWholeNewContentWhenItIsPutInPlace) {
    for (int links : {1, 2}) {
        fake::reset();
        fake::add_file("f.txt", ordinary);
        fake::state().files.begin()->second.links = links;
        EXPECT_EQ(run("f.txt"), 0);
        EXPECT_EQ(fake::state().calls[fake::Call::open_replacement], 1) << links;
        EXPECT_EQ(fake::state().committed, std::vector<std::string>{rewritten}) << links;
        EXPECT_EQ(fake::find_file("f.txt")->bytes, rewritten) << links;
        EXPECT_EQ(fake::state().files.size(), 1u) << links;
    }
}

TEST_F(FakePlatformTest, FileHeldByAnotherOpenerIsNotRewritten) {
    fake::add_file("f.txt", ordinary);
    fake::state().files.begin()->second.held_by_another_opener = true;
    EXPECT_EQ(run("f.txt"), 0);
    EXPECT_EQ(fake::find_file("f.txt")->bytes, ordinary);
}

}  // namespace
