// The tree program over files that the host numbers alike in their lower 64
// bits and apart in 128, as ReFS may (shown through host_faults.h, as the
// emulator numbers files in 64 bits): each is its own file to the run's
// once-only set and to its journal; and a journal as the program wrote it
// before its records held upper halves reads as it always did.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host_faults.h"
#include "rewrite_tree/journal.h"
#include "rewrite_tree/seen_files.h"
#include "rewrite_tree/tree_run.h"
#include "wide_file_bytes.h"

namespace {

const std::string old_content = "HEADER01\r\n42\r\nABCDEFGHIJ\r\n";
const std::string new_content = "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n";

std::string narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

class TreeNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fresh_temporary_name(L"rw-numbers-");
        tree_ = base_ + L"\\tree";
        ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(tree_.c_str(), nullptr));
    }
    void TearDown() override {
        for (const wchar_t* name : {L"\\tree\\a.txt", L"\\tree\\b.txt", L"\\journal"}) {
            DeleteFileW((base_ + name).c_str());
        }
        RemoveDirectoryW(tree_.c_str());
        RemoveDirectoryW(base_.c_str());
    }
    // rewrite-tree with `arguments`, in this process, so that the scripted
    // numbers reach its calls.
    static int run_tree(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "rewrite-tree");
        std::vector<char*> pointers;
        for (std::string& argument : arguments) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        return tree_entry(static_cast<int>(arguments.size()), pointers.data());
    }
    std::wstring base_;
    std::wstring tree_;
};

// Two files alike in 64 bits, even at the same size and content, are two
// files: the run rewrites both, and its journal tells each by its own upper
// half, so that a resume or an undo knows which is which.
TEST_F(TreeNumbers, FilesApartOnlyInTheUpperHalfAreEachRewrittenAndRecorded) {
    write_wide(tree_ + L"\\a.txt", old_content);
    write_wide(tree_ + L"\\b.txt", old_content);
    const std::string journal_name = narrow(base_ + L"\\journal");
    {
        const host_faults::ShownFileNumber a(L"a.txt", 0x51, 7);
        const host_faults::ShownFileNumber b(L"b.txt", 0x51, 9);
        EXPECT_EQ(run_tree({"-q", "--journal", journal_name, narrow(tree_)}), 0);
    }
    EXPECT_EQ(read_wide(tree_ + L"\\a.txt"), new_content);
    EXPECT_EQ(read_wide(tree_ + L"\\b.txt"), new_content);
    journal::Contents contents;
    std::string problem;
    ASSERT_TRUE(journal::read_journal(journal_name.c_str(), &contents, &problem)) << problem;
    ASSERT_EQ(contents.files.size(), 2u);
    std::vector<std::uint64_t> upper_halves;
    for (const journal::FileRecord& file : contents.files) {
        EXPECT_EQ(file.old_file.index, 0x51u) << file.path;
        upper_halves.push_back(file.old_file.index_high);
        EXPECT_EQ(file.old_content, old_content) << file.path;
        EXPECT_EQ(file.new_content, new_content) << file.path;
    }
    std::sort(upper_halves.begin(), upper_halves.end());
    EXPECT_EQ(upper_halves, (std::vector<std::uint64_t>{7, 9}));
    EXPECT_TRUE(contents.ended);
}

// The set itself: a file is met once by all 128 bits of its number on its
// volume, whichever halves two numbers share.
TEST(SeenFilesIn128Bits, AFileIsMetOnceByItsWholeNumber) {
    SeenFiles seen;
    ASSERT_TRUE(seen.make_room(8));
    struct Meeting {
        std::uint64_t volume, index, index_high;
        bool first;
    };
    const std::vector<Meeting> meetings = {
        {1, 0x51, 0, true},  {1, 0x51, 7, true},   {1, 0x51, 9, true},  {1, 0x51, 7, false},
        {1, 0x52, 7, true},  {2, 0x51, 7, true},   {1, 0x51, 0, false}, {2, 0x51, 7, false},
    };
    for (const Meeting& m : meetings) {
        EXPECT_EQ(seen.first_meeting(m.volume, m.index, m.index_high), m.first)
            << m.volume << ":" << m.index_high << ":" << m.index;
    }
}

// --- A journal as earlier versions wrote it ---------------------------------

void put_number(std::string* to, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) to->push_back(static_cast<char>(value >> (8 * i)));
}

void put_string(std::string* to, const std::string& text) {
    put_number(to, text.size());
    *to += text;
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = ~0U;
    for (char letter : bytes) {
        crc ^= static_cast<unsigned char>(letter);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

void put_record(std::string* journal, const std::string& body) {
    for (int i = 0; i < 4; ++i) journal->push_back(static_cast<char>(body.size() >> (8 * i)));
    *journal += body;
    const std::uint32_t crc = crc32(body);
    for (int i = 0; i < 4; ++i) journal->push_back(static_cast<char>(crc >> (8 * i)));
}

// Byte for byte as the format was written before records held upper
// halves, by the description in the manual page, not by the program's own
// writer: its records read as they always did, with no upper half; and a
// restored record that holds them reads them.
TEST_F(TreeNumbers, AJournalWithoutUpperHalvesReadsAsBefore) {
    std::string bytes = "rewrite-tree journal 1\n";
    std::string header(1, 'H');
    put_string(&header, "/home/user");
    header += std::string(3, '\0');
    for (int list = 0; list < 4; ++list) put_number(&header, 0);
    put_number(&header, 1);
    put_string(&header, "tree");
    put_string(&header, "");
    header.push_back('\0');
    put_record(&bytes, header);
    std::string file(1, 'F');
    put_string(&file, "tree");
    put_string(&file, "a.txt");
    put_string(&file, "tree/a.txt");
    for (std::uint64_t number : {std::uint64_t{64769}, std::uint64_t{1234}, std::uint64_t{old_content.size()},
                                 std::uint64_t{1700000000}}) {
        put_number(&file, number);
    }
    put_string(&file, old_content);
    put_string(&file, new_content);
    put_number(&file, 64769);
    put_number(&file, 5678);
    file.push_back('\1');
    put_record(&bytes, file);
    std::string restored(1, 'R');
    for (std::uint64_t number : {64769U, 5678U, 64769U, 9012U}) put_number(&restored, number);
    put_record(&bytes, restored);
    std::string wide_restored = restored;
    put_number(&wide_restored, 3);
    put_number(&wide_restored, 4);
    put_record(&bytes, wide_restored);
    put_record(&bytes, std::string(1, 'E'));

    const std::wstring name = base_ + L"\\journal";
    write_wide(name, bytes);
    journal::Contents contents;
    std::string problem;
    ASSERT_TRUE(journal::read_journal(narrow(name).c_str(), &contents, &problem)) << problem;
    EXPECT_EQ(contents.good_length, bytes.size()) << "every record read";
    ASSERT_EQ(contents.files.size(), 1u);
    const journal::FileRecord& record = contents.files[0];
    EXPECT_EQ(record.path, "tree/a.txt");
    EXPECT_EQ(record.old_file.index, 1234u);
    EXPECT_EQ(record.old_file.index_high, 0u);
    EXPECT_EQ(record.new_index, 5678u);
    EXPECT_EQ(record.new_index_high, 0u);
    EXPECT_EQ(record.old_content, old_content);
    ASSERT_EQ(contents.restored.size(), 2u);
    EXPECT_EQ(contents.restored[0].restored_index, 9012u);
    EXPECT_EQ(contents.restored[0].index_high, 0u);
    EXPECT_EQ(contents.restored[0].restored_index_high, 0u);
    EXPECT_EQ(contents.restored[1].index_high, 3u);
    EXPECT_EQ(contents.restored[1].restored_index_high, 4u);
    EXPECT_TRUE(contents.ended);
}

// On this host a file's number may have 128 bits, and the new file's is not
// known when its record starts: every record has room for both upper
// halves, so a new file with an upper half under an old one without is told
// too, and the record is whole. (Linux's records of 64-bit numbers stay as
// an earlier version wrote them; a journal of either form reads.)
TEST(JournalRecords, EveryRecordHoldsTheUpperHalves) {
    class Bytes final : public journal::RecordSink {
    public:
        void begin(std::uint32_t length) override { told = length; }
        void put(const void* bytes, std::size_t size) override {
            body.append(static_cast<const char*>(bytes), size);
        }
        void end() override {}
        std::uint32_t told = 0;
        std::string body;
    };
    struct Case {
        std::uint64_t old_high, new_high;
    };
    std::size_t length = 0;
    for (const Case& c : std::vector<Case>{{0, 0}, {7, 7}, {7, 0}, {0, 7}}) {
        Bytes sink;
        journal::FileRecordHead head;
        head.operand = "tree";
        head.below = "a.txt";
        head.path = "tree/a.txt";
        head.old_file.volume = 1;
        head.old_file.index = 0x51;
        head.old_file.index_high = c.old_high;
        head.old_file.size = 0;
        head.new_content = new_content;
        journal::FileRecordWriter writer;
        writer.start(&sink, head);
        EXPECT_TRUE(writer.finish(1, 0x61, c.new_high, true)) << c.old_high << "/" << c.new_high;
        EXPECT_EQ(sink.told, sink.body.size()) << c.old_high << "/" << c.new_high;
        if (length == 0) length = sink.body.size();
        EXPECT_EQ(sink.body.size(), length) << c.old_high << "/" << c.new_high;
        journal::FileRecord record;
        ASSERT_TRUE(journal::parse_file_body(sink.body.data(), sink.body.size(), &record));
        EXPECT_TRUE(record.whole) << c.old_high << "/" << c.new_high;
        EXPECT_EQ(record.old_file.index_high, c.old_high);
        EXPECT_EQ(record.new_index_high, c.new_high);
    }
}

}  // namespace
