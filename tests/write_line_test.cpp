// Text line output over the fake platform: buffering, translation, failures.

#include <string>

#include "stream_test_support.h"

namespace {

// Drives the stream calls over a fake file that keeps each platform write apart in writes and the
// joined content in bytes. write_line puts the text and one LF in the stream's buffer, and LF
// becomes CR LF when the buffer is handed over, so the number of writes shows when that happened.
// Failures are planted in fake::state() before the call that should meet them. The lookup here is
// dereferenced unchecked, so "out" must exist first, which open_output sees to.
const fake::File& file() { return *fake::find_file("out"); }

TextStream* open_output(platform::HandleKind kind = platform::HandleKind::disk_file) {
    // The kind belongs to the fake file, so it has to be registered before the open. A disk file
    // is left for mode "w" to create.
    if (kind != platform::HandleKind::disk_file) fake::add_file("out", "", kind);
    return open_text_stream("out", "w");
}

TEST_F(FakePlatformTest, LinesReachTheFileTranslatedAtTheClose) {
    struct Case {
        std::vector<std::string> texts;
        std::string file;
    };
    // The third text needs its explicit length of 5 to hold the zero byte, yet c_str() ends it
    // there, so CD is lost. In the fifth, the literal is split because \x1aB would read as one
    // longer hex escape.
    for (const Case& c : std::vector<Case>{
             {{""}, "\r\n"},
             {{"AB", "C"}, "AB\r\nC\r\n"},
             {{std::string("AB\0CD", 5)}, "AB\r\n"},
             {{"AB\r"}, "AB\r\r\n"},
             {{"A\x1a" "B"}, "A\x1a" "B\r\n"},
             {{"A\nB"}, "A\r\nB\r\n"}}) {
        // Both the content and the list of writes would otherwise carry over from the case before.
        fake::reset();
        TextStream* stream = open_output();
        for (const std::string& text : c.texts) {
            // The result counts the text plus its LF before translation: "AB" gives 3, though 4
            // bytes reach the file.
            EXPECT_EQ(write_line(stream, text.c_str()),
                      static_cast<std::int32_t>(std::strlen(text.c_str()) + 1));
        }
        EXPECT_EQ(file().bytes, "");
        EXPECT_TRUE(close_stream(stream));
        EXPECT_EQ(file().bytes, c.file);
        EXPECT_EQ(file().writes.size(), 1u);
    }
}

TEST_F(FakePlatformTest, FullBufferStaysUntilMoreOutputFollows) {
    TextStream* stream = open_output();
    const std::string text(stream_buffer_bytes - 1, 'a');
    write_line(stream, text.c_str());  // exactly 4096 bytes held
    EXPECT_TRUE(file().writes.empty());
    write_line(stream, "");  // the 4097th byte makes the first 4096 leave
    ASSERT_EQ(file().writes.size(), 1u);
    // The LF held as the 4096th byte grows to CR LF on its way out, so this write has 4097 bytes.
    EXPECT_EQ(file().writes[0], text + "\r\n");
    EXPECT_TRUE(close_stream(stream));
    ASSERT_EQ(file().writes.size(), 2u);
    EXPECT_EQ(file().writes[1], "\r\n");
}

TEST_F(FakePlatformTest, BufferOfLineFeedsLeavesAsTwiceAsManyBytesInOneWrite) {
    TextStream* stream = open_output();
    // With the LF that write_line adds, the buffer holds 4096 line feeds, which become 8192 bytes.
    // The staging area must take them all, or the hand-over would split into two writes.
    const std::string feeds(stream_buffer_bytes - 1, '\n');
    write_line(stream, feeds.c_str());
    EXPECT_TRUE(close_stream(stream));
    ASSERT_EQ(file().writes.size(), 1u);
    EXPECT_EQ(file().bytes.size(), 2u * stream_buffer_bytes);
    for (std::size_t i = 0; i < file().bytes.size(); i += 2) {
        ASSERT_EQ(file().bytes.substr(i, 2), "\r\n");
    }
}

TEST_F(FakePlatformTest, LongTextLeavesBufferByBuffer) {
    TextStream* stream = open_output();
    // The text and its LF make 12299 bytes: three full buffers leave during the call and the last
    // 11 wait for the close.
    const std::string text(3 * stream_buffer_bytes + 10, 'q');
    EXPECT_EQ(write_line(stream, text.c_str()), static_cast<std::int32_t>(text.size() + 1));
    EXPECT_EQ(file().writes.size(), 3u);
    close_stream(stream);
    EXPECT_EQ(file().bytes, text + "\r\n");
}

TEST_F(FakePlatformTest, ShortWriteFailsTheFlushAndIsNeverRetried) {
    TextStream* stream = open_output();
    write_line(stream, "HEADER01");
    // The status is ok but 4 of the 10 bytes are accepted; the hand-over treats a short count as a
    // failure and sets the stream's error flag.
    fake::state().failures[fake::Call::write] = {.status = platform::Status::ok, .accepted = 4};
    EXPECT_FALSE(close_stream(stream));
    EXPECT_EQ(file().bytes, "HEAD");
    EXPECT_FALSE(flush_stream(stream));
    EXPECT_EQ(write_line(stream, "more"), -1);
    // The failed close left the stream open, so this closes it a second time. The call count below
    // shows that the remaining bytes are not offered again.
    close_all_streams();
    EXPECT_EQ(fake::state().calls[fake::Call::write], 1);
    EXPECT_EQ(file().bytes, "HEAD");
}

TEST_F(FakePlatformTest, FailedWriteInsideWriteLineMakesEveryLaterOneFail) {
    TextStream* stream = open_output();
    fake::state().failures[fake::Call::write] = {};
    // The text is 4101 bytes, more than the buffer holds, so the platform write happens inside
    // write_line and not at the close.
    const std::string text(stream_buffer_bytes + 5, 'a');
    EXPECT_EQ(write_line(stream, text.c_str()), -1);
    EXPECT_EQ(write_line(stream, "x"), -1);
    EXPECT_EQ(fake::state().calls[fake::Call::write], 1);
}

// A read stream refuses to write: the call fails and spoils the stream for
// good, so the lines it holds are not delivered either, and the file is
// neither written nor read further.
TEST_F(FakePlatformTest, WriteOnAReadStreamFailsForGoodAndTouchesNothing) {
    fake::add_file("f", "A\nB\n");
    TextStream* stream = open_text_stream("f", "r");
    ASSERT_NE(stream, nullptr);
    char line[12];
    ASSERT_NE(read_line(stream, line, 12), nullptr);
    EXPECT_EQ(write_line(stream, "x"), -1);
    // A known text in the caller's buffer shows that the refused read stores nothing there.
    std::strcpy(line, "untouched");
    EXPECT_EQ(read_line(stream, line, 12), nullptr);
    EXPECT_STREQ(line, "untouched");
    EXPECT_FALSE(flush_stream(stream));
    close_stream(stream);
    // The one read brought in both lines, so "B" was already held when the stream was spoiled.
    EXPECT_EQ(fake::state().calls[fake::Call::read], 1);
    EXPECT_EQ(fake::state().calls[fake::Call::write], 0);
    EXPECT_EQ(fake::find_file("f")->bytes, "A\nB\n");
    EXPECT_TRUE(fake::find_file("f")->writes.empty());
    // The refused write left no output pending, so the close still gave the handle back.
    EXPECT_TRUE(fake::state().handles.empty());
}

TEST_F(FakePlatformTest, CharacterDeviceGetsEachLineBeforeWriteLineReturns) {
    TextStream* stream = open_output(platform::HandleKind::character_device);
    write_line(stream, "one");
    ASSERT_EQ(file().writes.size(), 1u);
    EXPECT_EQ(file().writes[0], "one\r\n");
    write_line(stream, "two");
    ASSERT_EQ(file().writes.size(), 2u);
    EXPECT_EQ(file().writes[1], "two\r\n");
    EXPECT_TRUE(close_stream(stream));
    // Each line left on its own, so the close has nothing more to write.
    EXPECT_EQ(file().writes.size(), 2u);
}

// A pipe, unlike a character device, gets its lines a buffer at a time.
TEST_F(FakePlatformTest, PipeOutputWaitsForTheBufferToLeave) {
    TextStream* stream = open_output(platform::HandleKind::pipe);
    write_line(stream, "one");
    write_line(stream, "two");
    EXPECT_TRUE(file().writes.empty());
    EXPECT_TRUE(close_stream(stream));
    ASSERT_EQ(file().writes.size(), 1u);
    EXPECT_EQ(file().writes[0], "one\r\ntwo\r\n");
}

TEST_F(FakePlatformTest, FlushWritesOnlyWhatTheLastWritesLeftPending) {
    TextStream* stream = open_output();
    // With nothing staged the hand-over succeeds without calling the platform, so no empty write
    // is recorded.
    EXPECT_TRUE(flush_stream(stream));
    EXPECT_TRUE(file().writes.empty());
    write_line(stream, "a");
    EXPECT_TRUE(flush_stream(stream));
    EXPECT_EQ(file().writes.size(), 1u);
    EXPECT_TRUE(flush_stream(stream));
    EXPECT_TRUE(close_stream(stream));
    EXPECT_EQ(file().writes.size(), 1u);
    EXPECT_EQ(file().bytes, "a\r\n");
}

TEST_F(FakePlatformTest, EndOfRunWritesOutAStreamLeftOpen) {
    TextStream* stream = open_output();
    write_line(stream, "pending");
    // This close succeeds and releases the record, so the stream pointer must not be used
    // afterwards.
    close_all_streams();
    EXPECT_EQ(file().bytes, "pending\r\n");
}

}  // namespace
