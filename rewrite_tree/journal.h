// The journal of a run: a file that records the run's operands and options
// and, for each file the run is about to rewrite, what the file was (its
// identity and every old byte) and what it becomes (its new bytes and the
// identity of the new file), durable before the file's rename. From it a
// run that stopped can be finished exactly, and a run can be taken back.
//
// The format, version 1, is stable: the line "rewrite-tree journal 1\n",
// then records, each a 32-bit length of its body, the body, and the body's
// CRC-32, numbers little-endian. A body starts with its kind's letter; a
// number field is 8 bytes, a byte string its 8-byte length and its bytes. A
// record cut short or spoiled ends the journal: whatever follows it is a
// write that never finished. A file record, and a restored one, of a file
// numbered in 128 bits ends with the upper halves of its numbers; one of a
// file numbered in 64 bits (every file on Linux) has none, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/options.h"

struct TextStream;

namespace journal {

enum Kind : char {
    header = 'H',      // the run's options and operands
    file = 'F',        // a file about to be rewritten
    stopped = 'S',     // the run was stopped before its end
    ended = 'E',       // the run came to its end
    undo_begun = 'U',  // an undo of the run began
    restored = 'R',    // a file the undo put back
    undo_ended = 'V',  // the undo came to its end
};

// Where a record's bytes go: the journal file, or the pipe to the process
// that writes it.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void begin(std::uint32_t body_length) = 0;
    virtual void put(const void* bytes, std::size_t size) = 0;
    virtual void end() = 0;
};

// What a file record says of one file.
struct FileRecord {
    std::string operand;  // the path named on the command line that led to it
    std::string below;    // the names below the operand, joined by '/'
    std::string path;     // as the report shows it
    platform::FileIdentity old_file;  // volume, index, index_high, size, modified
    std::string old_content;
    std::string new_content;
    std::uint64_t new_volume = 0;
    std::uint64_t new_index = 0;
    std::uint64_t new_index_high = 0;
    bool whole = false;  // false: the record was spoiled and says nothing

    // Whether `file` has the number of the record's new file, or of its
    // old one, on whatever volume it is now: a file system mounted again
    // may have another device number, and the content tells the rest.
    bool numbers_new_file(const platform::FileIdentity& file) const {
        return file.index == new_index && file.index_high == new_index_high;
    }
    bool numbers_old_file(const platform::FileIdentity& file) const {
        return file.index == old_file.index && file.index_high == old_file.index_high;
    }
    // The new file is the old one: it was written in place.
    bool written_in_place() const {
        return new_volume == old_file.volume && numbers_new_file(old_file);
    }
};

// The start of a file record, as the run has it while the file's streams
// are open: views of what it holds, so writing it obtains no memory.
struct FileRecordHead {
    std::string_view operand;
    std::string_view below;
    std::string_view path;
    platform::FileIdentity old_file;
    std::string_view new_content;
};

// Writes a file record in steps, as the rewrite learns what goes in it: the
// file and its new bytes, then every old byte from the read stream, then,
// once the replacement is open, the new file's identity. The record's
// length is told at its start, so the old file's number decides whether it
// holds the upper halves of the numbers.
class FileRecordWriter {
public:
    void start(RecordSink* sink, const FileRecordHead& head);
    // Copies the file's old bytes; false when they were not as many as its
    // size said (the record is then spoiled).
    bool copy_old_content(TextStream* read_stream);
    // Ends the record; false when it cannot tell the new file (a number
    // with an upper half, in a record of an old file without one), and the
    // record then says it is not whole.
    bool finish(std::uint64_t new_volume, std::uint64_t new_index, std::uint64_t new_index_high, bool whole);

private:
    RecordSink* sink_ = nullptr;
    const FileRecordHead* head_ = nullptr;
    bool spoiled_ = false;
    bool wide_ = false;  // the record holds the upper halves
};

// The journal file itself, written through a buffer of its own.
class JournalWriter final : public RecordSink {
public:
    bool open_new(const char* name);
    // Opens a journal to go on recording in it; cut_to then drops what
    // follows its last whole record, once the run holds its trees.
    bool open_existing(const char* name);
    bool cut_to(std::uint64_t good_length);
    void begin(std::uint32_t body_length) override;
    void put(const void* bytes, std::size_t size) override;
    void end() override;
    // A whole record at once.
    void record(const std::string& body);
    // Writes out what the buffer holds and makes it durable.
    bool sync();
    bool failed() const { return failed_; }
    bool is_open() const { return open_; }

private:
    void flush();

    platform::Handle handle_ = 0;
    bool open_ = false;
    bool failed_ = false;
    std::uint32_t crc_ = 0;
    char buffer_[65536];
    std::size_t used_ = 0;
};

// A body built in memory, for the small records.
std::string header_body(const TreeOptions& options, const std::string& directory);
std::string mark_body(Kind kind);
// A restored record, written without obtaining memory.
struct RestoredNumbers {
    std::uint64_t volume, index, index_high, restored_volume, restored_index, restored_index_high;
};
void put_restored(RecordSink* sink, const RestoredNumbers& numbers);

// Reads a file record's body; false when it is not one.
bool parse_file_body(const char* body, std::size_t length, FileRecord* record);

// A journal read whole.
struct Contents {
    std::string directory;  // the working directory of the run
    TreeOptions options;    // its options; the strings live in `strings`
    std::deque<std::string> strings;
    std::vector<FileRecord> files;
    // For each restored record: the run's new file, and the undo's.
    using Restored = RestoredNumbers;
    std::vector<Restored> restored;
    bool ended = false;
    bool undone = false;  // an undo of the run began
    bool list_null_separated = false;  // the --files-from list's names end with NUL
    std::uint64_t good_length = 0;  // the bytes up to the last whole record
};

// Reads the journal `name`; false, with what went wrong in `problem`, when
// it cannot be read or is not a journal.
bool read_journal(const char* name, Contents* contents, std::string* problem);

}  // namespace journal
