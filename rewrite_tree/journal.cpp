/*
 * Keeps a run's journal: a magic line, then records, each a 4-byte body length, a body whose first
 * byte is its kind, and a CRC-32 of the body. A record goes to a sink through begin, put and end;
 * FileRecordWriter streams a file's old content that way, called in the order start,
 * copy_old_content, finish. JournalWriter gathers the bytes in a buffer and writes them out on a
 * flush. read_journal loads the whole file and collects records into Contents up to the first one
 * that is cut short, damaged or not understood. Writers and parsers must agree on the order of
 * fields.
 */
#include "rewrite_tree/journal.h"

#include <cstring>
#include <initializer_list>

#include "text_streams/text_stream.h"

namespace journal {

namespace {

constexpr char magic[] = "rewrite-tree journal 1\n";
// Without the terminating zero, which is not written: 23 bytes.
constexpr std::size_t magic_length = sizeof magic - 1;

// Divides one byte value by the reflected CRC polynomial, low bit first, so crc_add can take a
// whole byte with one lookup.
std::uint32_t crc_table_entry(std::uint32_t value) {
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320U ^ (value >> 1) : value >> 1;
    return value;
}

struct CrcTable {
    std::uint32_t entries[256];
    CrcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) entries[i] = crc_table_entry(i);
    }
};

// Filled by its constructor during static initialization and only read afterwards.
const CrcTable crc_table;

// The running CRC-32 (as zip and PNG have it), kept inverted between calls.
std::uint32_t crc_add(std::uint32_t crc, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    // The low byte of the running value, mixed with the next input byte, picks the entry; the
    // other three bytes move down.
    for (std::size_t i = 0; i < size; ++i) crc = crc_table.entries[(crc ^ at[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Low byte first whatever the host's own order, so the format does not depend on the machine: 258
// in 4 bytes becomes 2, 1, 0, 0.
void put_le(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    // Each byte is widened before the shift; as an int it could not be shifted by 32 bits or more.
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// Field writers, to a sink or to a string.
void put_number(RecordSink* sink, std::uint64_t value) {
    unsigned char bytes[8];
    put_le(bytes, value, 8);
    sink->put(bytes, sizeof bytes);
}

// The length goes first, so the text may hold zero bytes and needs no terminator: "ab" takes 8 + 2
// = 10 bytes.
void put_bytes(RecordSink* sink, std::string_view text) {
    put_number(sink, text.size());
    sink->put(text.data(), text.size());
}

void append_number(std::string* body, std::uint64_t value) {
    unsigned char bytes[8];
    put_le(bytes, value, 8);
    body->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void append_bytes(std::string* body, const char* text, std::size_t length) {
    append_number(body, length);
    body->append(text, length);
}

// The count comes first, then each text with its own length; an empty list is just the number 0.
void append_list(std::string* body, const std::vector<const char*>& list) {
    append_number(body, list.size());
    for (const char* text : list) append_bytes(body, text, std::strlen(text));
}

// Reads fields off a body, failing once it runs out.
class Fields {
public:
    // Keeps only a pointer into the body, which must outlive this object.
    Fields(const char* body, std::size_t length)
        : at_(reinterpret_cast<const unsigned char*>(body)), left_(length) {}
    bool number(std::uint64_t* value) {
        if (left_ < 8) return false;
        *value = get_le(at_, 8);
        at_ += 8;
        left_ -= 8;
        return true;
    }
    bool bytes(std::string* text) {
        std::uint64_t length = 0;
        // The length is compared with what is left while still 64 bits wide, so a wrong one is
        // refused before the narrowing cast or any allocation.
        if (!number(&length) || length > left_) return false;
        text->assign(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
        at_ += length;
        left_ -= static_cast<std::size_t>(length);
        return true;
    }
    bool flag(bool* value) {
        if (left_ < 1) return false;
        *value = *at_ != 0;
        ++at_;
        --left_;
        return true;
    }
    // Parsers end with this check, so a body with bytes left over is refused as well as one that
    // is too short.
    bool done() const { return left_ == 0; }

private:
    const unsigned char* at_;
    std::size_t left_;
};

constexpr std::size_t number_size = 8;

}  // namespace

// --- File records ------------------------------------------------------------

void FileRecordWriter::start(RecordSink* sink, const FileRecordHead& head) {
    sink_ = sink;
    // Only the address is kept: the head must stay alive and unchanged until finish, which still
    // takes the new content and the old number's upper half from it.
    head_ = &head;
    spoiled_ = false;
    // The new file's number is not known yet: where the host may number a
    // file in 128 bits, the record has room for the upper halves whatever
    // the old file's number was.
    wide_ = platform::has_wide_file_numbers || head.old_file.index_high != 0;
    // The length stands before the body, so it is worked out before the content is read, and the
    // puts of all three calls must add up to exactly this. Apart from texts and contents that is 1
    // + 24 + 32 + 8 + 8 + 16 + 1 = 90 bytes, or 106 when wide.
    const std::size_t length = 1 + 3 * number_size + head.operand.size() + head.below.size() +
                               head.path.size() + 4 * number_size + number_size +
                               static_cast<std::size_t>(head.old_file.size) + number_size +
                               head.new_content.size() + 2 * number_size + 1 +
                               (wide_ ? 2 * number_size : 0);
    sink_->begin(static_cast<std::uint32_t>(length));
    const char kind = file;
    sink_->put(&kind, 1);
    put_bytes(sink_, head.operand);
    put_bytes(sink_, head.below);
    put_bytes(sink_, head.path);
    put_number(sink_, head.old_file.volume);
    put_number(sink_, head.old_file.index);
    put_number(sink_, head.old_file.size);
    put_number(sink_, static_cast<std::uint64_t>(head.old_file.modified));
    // The size a second time, now as the length prefix of the old content whose bytes
    // copy_old_content puts next; parse_file_body reads the two together as one text.
    put_number(sink_, head.old_file.size);
}

// Puts exactly old_file.size bytes whatever happens to the file meanwhile. False means the record
// cannot serve to restore the file; finish must still be called to complete it.
bool FileRecordWriter::copy_old_content(TextStream* read_stream) {
    static char chunk[65536];  // static: large, and one file at a time
    std::uint64_t copied = 0;
    const std::uint64_t size = head_->old_file.size;
    while (copied < size) {
        const std::uint64_t left = size - copied;
        const std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        std::size_t got = 0;
        // An empty read before the recorded size means the file has shrunk, and is handled like a
        // failed one.
        if (!read_stream_file_at(read_stream, copied, chunk, want, &got) || got == 0) break;
        sink_->put(chunk, got);
        copied += got;
    }
    if (copied == size) {
        // One byte more would mean the file grew since it was looked at.
        std::size_t got = 0;
        char more;
        if (read_stream_file_at(read_stream, copied, &more, 1, &got) && got == 0) return true;
    }
    // The record keeps its length: the rest is zeros, and it is spoiled.
    std::memset(chunk, 0, sizeof chunk);
    // Does nothing when all the bytes were copied and only the check for growth failed; the record
    // is spoiled all the same.
    while (copied < size) {
        const std::uint64_t left = size - copied;
        const std::size_t fill = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        sink_->put(chunk, fill);
        copied += fill;
    }
    // Makes finish write the whole flag as 0, so read_journal steps over this record.
    spoiled_ = true;
    return false;
}

// Completes the record in every case, even a spoiled one, so the records after it can still be
// read. The result says only whether the new file's number could be recorded, not whether the
// record is whole.
bool FileRecordWriter::finish(std::uint64_t new_volume, std::uint64_t new_index, std::uint64_t new_index_high,
                              bool whole) {
    // A narrow record has no room for upper halves, so a new number that needs one cannot be told
    // there.
    const bool told = wide_ || new_index_high == 0;
    put_bytes(sink_, head_->new_content);
    put_number(sink_, new_volume);
    put_number(sink_, new_index);
    const char flag = whole && told && !spoiled_ ? 1 : 0;
    sink_->put(&flag, 1);
    if (wide_) {
        put_number(sink_, head_->old_file.index_high);
        put_number(sink_, new_index_high);
    }
    sink_->end();
    return told;
}

namespace {

// The upper halves at a record's end, where it has them: both, or neither
// (0, as every record of a 64-bit number has them).
bool read_upper_halves(Fields* fields, std::uint64_t* one, std::uint64_t* other) {
    *one = 0;
    *other = 0;
    // Eight bytes left over, one half without the other, fail here, as does anything after the
    // second half.
    return fields->done() || (fields->number(one) && fields->number(other) && fields->done());
}

}  // namespace

// Takes the fields in the order start, copy_old_content and finish put them. On false the record
// may be partly filled and must not be used.
bool parse_file_body(const char* body, std::size_t length, FileRecord* record) {
    if (length < 1 || body[0] != file) return false;
    Fields fields(body + 1, length - 1);
    std::uint64_t modified = 0;
    record->old_file.disk_file = true;
    const bool read = fields.bytes(&record->operand) && fields.bytes(&record->below) &&
                      fields.bytes(&record->path) && fields.number(&record->old_file.volume) &&
                      fields.number(&record->old_file.index) &&
                      fields.number(&record->old_file.size) && fields.number(&modified) &&
                      fields.bytes(&record->old_content) && fields.bytes(&record->new_content) &&
                      fields.number(&record->new_volume) && fields.number(&record->new_index) &&
                      fields.flag(&record->whole) &&
                      read_upper_halves(&fields, &record->old_file.index_high, &record->new_index_high);
    // The time was stored as its unsigned bit pattern; casting back restores times below zero too.
    record->old_file.modified = static_cast<std::int64_t>(modified);
    return read;
}

// --- Small records -------------------------------------------------------------

std::string header_body(const TreeOptions& options, const std::string& directory) {
    std::string body(1, header);
    append_bytes(&body, directory.data(), directory.size());
    body.push_back(options.whole_only ? 1 : 0);
    body.push_back(options.skip_quoted ? 1 : 0);
    body.push_back(options.one_file_system ? 1 : 0);
    append_list(&body, options.name_patterns);
    append_list(&body, options.iname_patterns);
    append_list(&body, options.exclude_patterns);
    append_list(&body, options.exclude_dir_patterns);
    append_list(&body, options.paths);
    const char* files_from = options.files_from != nullptr ? options.files_from : "";
    append_bytes(&body, files_from, std::strlen(files_from));
    body.push_back(options.null_ends ? 1 : 0);
    return body;
}

// A record that is nothing but its kind; with length and CRC it takes 4 + 1 + 4 = 9 bytes in the
// file.
std::string mark_body(Kind kind) { return std::string(1, kind); }

// Upper halves are written only when one of them is not zero, and then both: the body is 33 bytes
// without them and 49 with them.
void put_restored(RecordSink* sink, const RestoredNumbers& numbers) {
    const bool wide = numbers.index_high != 0 || numbers.restored_index_high != 0;
    sink->begin(static_cast<std::uint32_t>(1 + (wide ? 6 : 4) * number_size));
    const char kind = restored;
    sink->put(&kind, 1);
    for (std::uint64_t value : {numbers.volume, numbers.index, numbers.restored_volume, numbers.restored_index}) {
        put_number(sink, value);
    }
    if (wide) {
        put_number(sink, numbers.index_high);
        put_number(sink, numbers.restored_index_high);
    }
    sink->end();
}

namespace {

// The count is not used to reserve memory: each text needs at least its 8 length bytes, so a count
// that is too large fails once the body runs out.
bool parse_list(Fields* fields, Contents* contents, std::vector<const char*>* list) {
    std::uint64_t count = 0;
    if (!fields->number(&count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        contents->strings.emplace_back();
        if (!fields->bytes(&contents->strings.back())) return false;
        // Points into the string kept in contents, so that string must neither move nor change
        // while the options are in use.
        list->push_back(contents->strings.back().c_str());
    }
    return true;
}

// Reads what header_body wrote, in the same order, past the kind byte. The body must not be empty,
// which read_journal sees to.
bool parse_header(const std::string& body, Contents* contents) {
    Fields fields(body.data() + 1, body.size() - 1);
    TreeOptions& options = contents->options;
    contents->strings.emplace_back();
    // Held across the parse_list calls, which add to the same strings, so adding must not move the
    // elements already there.
    std::string& files_from = contents->strings.back();
    if (!fields.bytes(&contents->directory) || !fields.flag(&options.whole_only) ||
        !fields.flag(&options.skip_quoted) || !fields.flag(&options.one_file_system) ||
        !parse_list(&fields, contents, &options.name_patterns) ||
        !parse_list(&fields, contents, &options.iname_patterns) ||
        !parse_list(&fields, contents, &options.exclude_patterns) ||
        !parse_list(&fields, contents, &options.exclude_dir_patterns) ||
        !parse_list(&fields, contents, &options.paths) || !fields.bytes(&files_from) ||
        !fields.flag(&contents->list_null_separated) || !fields.done()) {
        return false;
    }
    // header_body writes a null files_from as an empty text; here an empty one leaves the option
    // as it was.
    if (!files_from.empty()) options.files_from = files_from.c_str();
    return true;
}

bool parse_restored(const std::string& body, Contents::Restored* restored) {
    Fields fields(body.data() + 1, body.size() - 1);
    return fields.number(&restored->volume) && fields.number(&restored->index) &&
           fields.number(&restored->restored_volume) && fields.number(&restored->restored_index) &&
           read_upper_halves(&fields, &restored->index_high, &restored->restored_index_high);
}

// Appends to `bytes` until a read delivers nothing. A failed read leaves the part read so far in
// it, and the handle is closed either way.
bool read_whole(const char* name, std::string* bytes) {
    platform::Handle handle = 0;
    if (platform::open_private_file(name, &handle) != platform::Status::ok) return false;
    char chunk[65536];
    for (;;) {
        std::size_t got = 0;
        if (platform::read_file(handle, chunk, sizeof chunk, &got) != platform::Status::ok) {
            platform::close_file(handle);
            return false;
        }
        if (got == 0) break;
        bytes->append(chunk, got);
    }
    platform::close_file(handle);
    return true;
}

}  // namespace

// False, with `problem` set, when the file cannot be read, has another magic or yields no header.
// A damaged tail is no failure: the records before it are kept and good_length tells where they
// end.
bool read_journal(const char* name, Contents* contents, std::string* problem) {
    std::string bytes;
    if (!read_whole(name, &bytes)) {
        *problem = "cannot be read (it must be a file of yours, not a link)";
        return false;
    }
    // The run is recorded, and synced, before it touches a file: a journal
    // cut short before its first record is of a run that changed nothing.
    constexpr const char* nothing_done =
        "holds no run: the run stopped before it began and changed nothing; start it anew";
    // A file that holds only the beginning of the magic, or nothing at all, was cut off while
    // being started, and is told apart from a foreign file.
    if (bytes.size() < magic_length && bytes.compare(0, bytes.size(), magic, bytes.size()) == 0) {
        *problem = nothing_done;
        return false;
    }
    if (bytes.compare(0, magic_length, magic) != 0) {
        *problem = "is not a journal of rewrite-tree, version 1";
        return false;
    }
    std::size_t at = magic_length;
    bool has_header = false;
    for (;;) {
        // Fewer than 4 bytes cannot hold a length. This is also the normal way out, with nothing
        // left after the last record.
        if (bytes.size() - at < 4) break;
        const auto length = static_cast<std::size_t>(
            get_le(reinterpret_cast<const unsigned char*>(bytes.data() + at), 4));
        // Body and CRC must both lie within the file. A length of 0 is refused because the kind is
        // read from the body's first byte.
        if (bytes.size() - at - 4 < length + 4 || length == 0) break;
        const std::string body = bytes.substr(at + 4, length);
        const auto crc = static_cast<std::uint32_t>(
            get_le(reinterpret_cast<const unsigned char*>(bytes.data() + at + 4 + length), 4));
        // The CRC covers the body alone, starting from all ones and inverted at the end, as begin
        // and end compute it.
        if (~crc_add(~0U, body.data(), body.size()) != crc) break;
        bool understood = true;
        switch (body[0]) {
            // A second header counts as not understood and ends the reading there.
            case header: understood = !has_header && parse_header(body, contents); has_header = true; break;
            case file: {
                FileRecord record;
                understood = parse_file_body(body.data(), body.size(), &record);
                // A record not marked whole is left out of the files, but reading goes on and its
                // bytes still count as good.
                if (understood && record.whole) contents->files.push_back(std::move(record));
                break;
            }
            case restored: {
                Contents::Restored restored;
                understood = parse_restored(body, &restored);
                if (understood) contents->restored.push_back(restored);
                break;
            }
            case ended: contents->ended = true; break;
            case undo_begun: contents->undone = true; break;
            // Known kinds that leave nothing in contents; without these cases they would end the
            // reading.
            case stopped:
            case undo_ended: break;
            default: understood = false; break;
        }
        if (!understood) break;
        // Moves on only after a record is understood, so `at` stands at the end of the last good
        // one: a 9-byte mark right after the magic would take it from 23 to 32.
        at += 4 + length + 4;
    }
    // The place to cut to before more records are added; read_journal stops at a bad record, so
    // anything appended behind one would never be read.
    contents->good_length = at;
    if (!has_header) {
        *problem = nothing_done;
        return false;
    }
    return true;
}

// --- The journal file --------------------------------------------------------

bool JournalWriter::open_new(const char* name) {
    if (platform::create_private_file(name, &handle_) != platform::Status::ok) return false;
    open_ = true;
    // Goes only into the buffer; the file stays empty until a flush. The CRC it disturbs is reset
    // by the next begin.
    put(magic, magic_length);
    return true;
}

// Writes no magic, since the file already starts with it.
bool JournalWriter::open_existing(const char* name) {
    if (platform::open_private_file(name, &handle_) != platform::Status::ok) return false;
    open_ = true;
    return true;
}

// A record a stop cut short goes, so the next one follows the last whole one.
bool JournalWriter::cut_to(std::uint64_t good_length) {
    // The failure sticks: flush writes nothing from then on and sync reports false.
    if (platform::truncate_file(handle_, good_length) != platform::Status::ok) failed_ = true;
    return !failed_;
}

void JournalWriter::begin(std::uint32_t body_length) {
    unsigned char length[4];
    put_le(length, body_length, 4);
    put(length, sizeof length);
    // Reset after the length has been put, so the CRC covers the body only.
    crc_ = ~0U;
}

// Large pieces are split over several buffers. A write failure is not reported here; it shows at
// the next sync.
void JournalWriter::put(const void* bytes, std::size_t size) {
    crc_ = crc_add(crc_, bytes, size);
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        // Flushes only when more bytes are waiting, so a full buffer may stay in memory until the
        // next put or sync.
        if (used_ == sizeof buffer_) flush();
        const std::size_t room = sizeof buffer_ - used_;
        const std::size_t take = size < room ? size : room;
        std::memcpy(buffer_ + used_, at, take);
        used_ += take;
        at += take;
        size -= take;
    }
}

void JournalWriter::end() {
    unsigned char crc[4];
    put_le(crc, ~crc_, 4);
    // put adds everything it is given to the running CRC, the CRC's own bytes included, so the
    // body's value is saved and put back.
    const std::uint32_t kept = crc_;
    put(crc, sizeof crc);
    crc_ = kept;
}

// For bodies already built in memory, such as those of header_body and mark_body.
void JournalWriter::record(const std::string& body) {
    begin(static_cast<std::uint32_t>(body.size()));
    put(body.data(), body.size());
    end();
}

void JournalWriter::flush() {
    std::size_t at = 0;
    while (at < used_ && !failed_) {
        std::size_t accepted = 0;
        if (platform::write_file(handle_, buffer_ + at, used_ - at, &accepted) != platform::Status::ok ||
            accepted == 0) {
            failed_ = true;
        }
        at += accepted;
    }
    // Emptied even after a failure, when the bytes are lost: put relies on finding room again and
    // would loop forever on a full buffer.
    used_ = 0;
}

// Call it before relying on a record being on disk: it writes out the buffer, then has the host
// sync the file. A writer that was never opened reports true, and one earlier failure makes every
// later call false.
bool JournalWriter::sync() {
    if (!open_) return true;
    flush();
    if (!failed_ && platform::sync_file(handle_) != platform::Status::ok) failed_ = true;
    return !failed_;
}

}  // namespace journal
