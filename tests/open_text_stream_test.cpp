// Opening and closing text streams over the fake platform: the name checks,
// the modes, the retry for handles, positioning.

#include <string>

#include "stream_test_support.h"
#include "text_streams/stream_set.h"

namespace {

// One row of the name table. The argument is a std::string so that long names can be built by
// count, and opens says whether the open must give a stream.
struct NameCase {
    const char* name;
    std::string argument;
    bool opens;
};

// GoogleTest finds this by argument-dependent lookup and prints the short case name when a row
// fails, instead of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class OpenNameCases : public FakePlatformTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OpenNameCases, OpensOnlyWhatTheNameRulesAllow) {
    // Files are made at both lengths around the limit, so the refusal of the 254-letter name comes
    // from the length rule and not from a missing file.
    fake::add_file("data.txt", "x\n");
    fake::add_file(std::string(254, 'n'), "x\n");  // "/work/" + 254 bytes = 260
    fake::add_file(std::string(253, 'n'), "x\n");  // qualified to 259 bytes
    const NameCase& c = GetParam();
    TextStream* stream = open_text_stream(c.argument.c_str(), "r");
    EXPECT_EQ(stream != nullptr, c.opens);
    if (stream != nullptr) close_stream(stream);
}

// The blanks are treated differently at each end: "data.txt \t\r\n" loses its tail and opens,
// while " data.txt" keeps its first blank and so names no file here. The length counts after
// qualifying: 6 bytes of "/work/" plus 253 letters make 259, the longest that opens. The last
// argument turns each row's name into its test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    NameRules, OpenNameCases,
    ::testing::Values(NameCase{"plain", "data.txt", true},
                      NameCase{"empty", "", false},
                      NameCase{"trailing_blanks_dropped", "data.txt \t\r\n", true},
                      NameCase{"white_space_only", " \t ", false},
                      NameCase{"leading_comma", ",data.txt", false},
                      NameCase{"leading_blank_kept", " data.txt", false},
                      NameCase{"missing", "nothing.txt", false},
                      NameCase{"qualified_259", std::string(253, 'n'), true},
                      NameCase{"qualified_260", std::string(254, 'n'), false},
                      NameCase{"name_260", std::string(260, 'n'), false},
                      NameCase{"name_4000", std::string(4000, 'n'), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Only the first letter of the mode counts: "r" reads, "w" writes.
TEST_F(FakePlatformTest, ModeStringDecidesAccess) {
    fake::add_file("f", "x\n");
    EXPECT_EQ(open_text_stream("f", nullptr), nullptr);
    EXPECT_EQ(open_text_stream("f", "a"), nullptr);
    EXPECT_EQ(open_text_stream(nullptr, "r"), nullptr);
    // The file exists, yet none of the three calls reached the platform: a bad mode or a null
    // argument is refused first.
    EXPECT_EQ(fake::state().calls[fake::Call::open], 0);

    // The plus sign is ignored along with the rest after the first letter, so this stream gets
    // read access alone and the write below is refused.
    TextStream* reader = open_text_stream("f", "rb+");
    ASSERT_NE(reader, nullptr);
    // Must stop the test on failure, because dereferencing begin() of an empty map is undefined.
    ASSERT_EQ(fake::state().handles.size(), 1u);
    EXPECT_EQ(fake::state().handles.begin()->second.name, "/work/f");
    EXPECT_EQ(fake::state().handles.begin()->second.access, platform::Access::read);
    EXPECT_EQ(write_line(reader, "no"), -1);
    EXPECT_TRUE(close_stream(reader));
    EXPECT_EQ(fake::find_file("f")->bytes, "x\n");

    TextStream* writer = open_text_stream("f", "w+");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(fake::state().handles.size(), 1u);
    EXPECT_EQ(fake::state().handles.begin()->second.access, platform::Access::write);
    // The count is 4, three letters and one line end, although the line end becomes two bytes in
    // the file.
    EXPECT_EQ(write_line(writer, "yes"), 4);
    EXPECT_TRUE(close_stream(writer));
    EXPECT_EQ(fake::find_file("f")->bytes, "yes\r\n");
}

TEST_F(FakePlatformTest, WriteModeEmptiesOrCreatesAtTheOpen) {
    fake::add_file("old", "content\n");
    TextStream* stream = open_text_stream("old", "w");
    ASSERT_NE(stream, nullptr);
    // Checked before any write or close, so the emptying can only come from the open itself.
    EXPECT_EQ(fake::find_file("old")->bytes, "");
    EXPECT_TRUE(close_stream(stream));
    EXPECT_EQ(fake::find_file("old")->bytes, "");

    stream = open_text_stream("new", "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(fake::find_file("new"), nullptr);
    close_stream(stream);
}

TEST_F(FakePlatformTest, ReadOnlyOrHeldFileIsNotOpenedForWriting) {
    fake::add_file("ro", "keep\n");
    fake::state().files.at("/work/ro").writable = false;
    fake::add_file("held", "keep\n");
    fake::state().files.at("/work/held").held_by_another_opener = true;
    EXPECT_EQ(open_text_stream("ro", "w"), nullptr);
    EXPECT_EQ(open_text_stream("held", "w"), nullptr);
    EXPECT_EQ(open_text_stream("held", "r"), nullptr);
    // A refused open for writing must not have emptied the file on its way to failing.
    EXPECT_EQ(fake::find_file("ro")->bytes, "keep\n");
    EXPECT_EQ(fake::find_file("held")->bytes, "keep\n");
}

// Only an open refused for want of handles asks for more, once, and is tried
// once more.
TEST_F(FakePlatformTest, OutOfHandlesAsksForMoreAndTriesOnce) {
    using platform::Status;
    // The open field is the failure planted for the platform's open; the last two fields are the
    // exact numbers of calls expected.
    struct Case {
        const char* name;
        fake::Failure open;
        bool more_handles_granted;
        bool opens;
        int opens_tried;
        int handles_asked;
    };
    // In the first row the open fails, more handles are granted and the second open succeeds: 2
    // opens, 1 request. In the second, from_then_on makes the retry fail too, and there is no
    // third try. In the third the request itself fails, so no retry follows. In the last the
    // status is not about handles, so nothing is requested.
    for (const Case& c : {
             Case{"refused once", {.status = Status::too_many_open_files}, true, true, 2, 1},
             Case{"refused again",
                  {.from_then_on = true, .status = Status::too_many_open_files}, true, false, 2, 1},
             Case{"no more to be had", {.status = Status::too_many_open_files}, false, false, 1, 1},
             Case{"failed otherwise", {.status = Status::failed}, true, false, 1, 0}}) {
        // Clears the planted failures and call counts of the previous row, so each row counts from
        // zero.
        fake::reset();
        fake::add_file("f", "x\n");
        fake::state().failures[fake::Call::open] = c.open;
        // An entry with default values is enough to make the call fail.
        if (!c.more_handles_granted) fake::state().failures[fake::Call::add_handles] = {};
        TextStream* stream = open_text_stream("f", "r");
        EXPECT_EQ(stream != nullptr, c.opens) << c.name;
        EXPECT_EQ(fake::state().calls[fake::Call::open], c.opens_tried) << c.name;
        EXPECT_EQ(fake::state().calls[fake::Call::add_handles], c.handles_asked) << c.name;
        if (stream != nullptr) {
            EXPECT_TRUE(close_stream(stream)) << c.name;
        }
    }
}

TEST_F(FakePlatformTest, DevicesAndPipesAreNotPositioned) {
    fake::add_file("dev", "", platform::HandleKind::character_device);
    fake::add_file("pipe", "", platform::HandleKind::pipe);
    fake::add_file("disk", "");
    EXPECT_NE(open_text_stream("dev", "w"), nullptr);
    EXPECT_NE(open_text_stream("pipe", "r"), nullptr);
    // Still zero after both opens, so the single seek counted below belongs to the disk file.
    EXPECT_EQ(fake::state().calls[fake::Call::seek], 0);
    EXPECT_NE(open_text_stream("disk", "r"), nullptr);
    EXPECT_EQ(fake::state().calls[fake::Call::seek], 1);
}

TEST_F(FakePlatformTest, FailedPositioningFailsTheOpenAndClosesTheHandle) {
    fake::add_file("f", "x\n");
    fake::state().failures[fake::Call::seek] = {};
    EXPECT_EQ(open_text_stream("f", "r"), nullptr);
    // The handle was already open when the seek failed, so the failing open has to give it back
    // itself.
    EXPECT_TRUE(fake::state().handles.empty());
}

// The host releases a handle even when its close fails, so the end of the
// run finds the stream still open but never closes that handle again: by
// then its number may belong to another file.
TEST_F(FakePlatformTest, FailedCloseKeepsTheStreamButNeverClosesItsHandleTwice) {
    fake::add_file("f", "x\n");
    TextStream* stream = open_text_stream("f", "r");
    // Planted after the open, so only the close is affected.
    fake::state().failures[fake::Call::close] = {};
    EXPECT_FALSE(close_stream(stream));
    EXPECT_TRUE(fake::state().handles.empty());
    // The failure is the stream's: it reads nothing more from that handle.
    char line[12];
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_EQ(fake::state().calls[fake::Call::read], 0);
    close_all_streams();
    // Still the one failed attempt from above: the sweep over open streams did not call close
    // again.
    EXPECT_EQ(fake::state().calls[fake::Call::close], 1);
    EXPECT_FALSE(close_stream(stream));
}

// max_open_streams streams can be open at once; a further open fails before
// it asks the platform for anything.
TEST_F(FakePlatformTest, RecordsRunOutWithoutHarm) {
    fake::add_file("f", "x\n");
    std::vector<TextStream*> streams;
    // The ten extra rounds let the loop go past the limit if it were not kept, yet still end.
    for (int i = 0; i < max_open_streams + 10; ++i) {
        TextStream* stream = open_text_stream("f", "r");
        if (stream == nullptr) break;
        streams.push_back(stream);
    }
    EXPECT_EQ(streams.size(), static_cast<std::size_t>(max_open_streams));
    // The loop made one attempt more than this, so the refused one never reached the platform's
    // open.
    EXPECT_EQ(fake::state().calls[fake::Call::open], max_open_streams);
    EXPECT_EQ(fake::state().handles.size(), streams.size());
    for (TextStream* stream : streams) EXPECT_TRUE(close_stream(stream));
    EXPECT_TRUE(fake::state().handles.empty());
    // Closing must free the records for reuse, or this open would fail as the last one in the loop
    // did.
    TextStream* again = open_text_stream("f", "r");
    EXPECT_NE(again, nullptr);
    close_stream(again);
}

}  // namespace
