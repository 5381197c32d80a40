/*
 * Worker and parent share one byte layout here: the sender's methods lay out records and next
 * reads them back at the same offsets, so a change to one side needs the same change to the other.
 * Sent bytes gather in a fixed buffer and leave when a record no longer fits or flush is called.
 * On the receiving side, take appends whatever a read brought and next is called until it returns
 * false, which leaves a partial record for the following take.
 */
#include "rewrite_tree/worker_reports.h"

#include <cstring>

namespace {

// A record is its kind's letter, then, for a file, its verdict, whether it
// is met by all and the name's length (the worker and its parent are the same
// program, so numbers go as the machine holds them) and the name; for the
// names found, their number; for the end, whether the worker was stopped.
constexpr char file_record = 'F';
constexpr char found_record = 'P';
constexpr char end_record = 'E';
constexpr char journal_record = 'J';
constexpr char offer_record = 'O';
constexpr char seal_record = 'B';
// A letter and a four-byte body length, 5 bytes; the body follows directly.
constexpr std::size_t journal_header = 1 + sizeof(std::uint32_t);
constexpr std::size_t offer_header = 1 + 6 * sizeof(std::uint64_t);
// A file's header: letter, verdict, met by all, its note's losses, the name's
// length and the note's error number.
constexpr std::size_t file_header = 4 + sizeof(std::uint64_t) + sizeof(platform::ErrorNumber);
// The names found, then whether the walk has found them all.
constexpr std::size_t found_size = 2 + sizeof(std::uint64_t);

}  // namespace

// Pieces leave in the order they were put. With 65530 bytes gathered, a piece of 10 does not fit,
// so the buffer goes out first and the piece starts at offset 0. A piece may be cut from the rest
// of its record, which the receiver allows for.
void ReportSender::put(const void* bytes, std::size_t size) {
    if (used_ + size > sizeof buffer_ && !flush()) return;
    // Reached only after the flush above succeeded and emptied the buffer, so writing past it
    // keeps the order.
    if (size > sizeof buffer_) {
        if (platform::write_to_pipe(pipe_, bytes, size) != platform::Status::ok) failed_ = true;
        return;
    }
    std::memcpy(buffer_ + used_, bytes, size);
    used_ += size;
}

// A failure is lasting: once failed_ is set nothing more is written, yet the buffer is still
// emptied, so later records are dropped and callers may go on until they look at the result.
bool ReportSender::flush() {
    if (used_ > 0 && !failed_ &&
        platform::write_to_pipe(pipe_, buffer_, used_) != platform::Status::ok) {
        failed_ = true;
    }
    used_ = 0;
    return !failed_;
}

void ReportSender::file(Verdict verdict, bool met_by_all, const std::string& path,
                        const FileNote& note) {
    char header[file_header];
    header[0] = file_record;
    header[1] = static_cast<char>(verdict);
    header[2] = met_by_all ? 1 : 0;
    header[3] = static_cast<char>(note.losses);
    const std::uint64_t length = path.size();
    // Copied byte by byte because a number inside a record need not be aligned for its type; next
    // does the same.
    std::memcpy(header + 4, &length, sizeof length);
    std::memcpy(header + 4 + sizeof length, &note.error_number, sizeof note.error_number);
    put(header, sizeof header);
    put(path.data(), path.size());
}

void ReportSender::found(std::uint64_t names, bool walk_finished) {
    char record[found_size];
    record[0] = found_record;
    std::memcpy(record + 1, &names, sizeof names);
    record[1 + sizeof names] = walk_finished ? 1 : 0;
    put(record, sizeof record);
}

void ReportSender::end(bool interrupted) {
    const char record[2] = {end_record, interrupted ? char{1} : char{0}};
    put(record, sizeof record);
}

// Exactly body_length bytes must follow through journal_bytes before another record is begun,
// since the receiver finds the next letter by that length alone.
void ReportSender::journal_begin(std::uint32_t body_length) {
    char header[journal_header];
    header[0] = journal_record;
    std::memcpy(header + 1, &body_length, sizeof body_length);
    put(header, sizeof header);
}

void ReportSender::offer(const platform::FileIdentity& old_file, std::uint64_t new_volume,
                         std::uint64_t new_index, const std::string& path) {
    char header[offer_header];
    header[0] = offer_record;
    // The order is the format: next takes the numbers by index, with the path's length last.
    const std::uint64_t numbers[6] = {old_file.volume, old_file.index, old_file.size,
                                      new_volume,      new_index,      path.size()};
    std::memcpy(header + 1, numbers, sizeof numbers);
    put(header, sizeof header);
    put(path.data(), path.size());
}

void ReportSender::seal() {
    const char record = seal_record;
    put(&record, 1);
}

void ReportReceiver::take(const char* bytes, std::size_t size) {
    // Dropping the bytes already read keeps the store to the unread rest plus the new chunk. It
    // also moves the bytes, so a path or body pointer from next is dead after this call.
    if (used_ > 0) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes, bytes + size);
}

// Consumes nothing unless the record is whole, so a false return can be retried after more bytes.
// Only the fields of the record's own kind are set; the others keep what an earlier record left.
bool ReportReceiver::next(WorkerReport* report) {
    const std::size_t left = bytes_.size() - used_;
    const char* at = bytes_.data() + used_;
    if (left == 0) return false;
    switch (at[0]) {
        case file_record: {
            if (left < file_header) return false;
            std::uint64_t length = 0;
            std::memcpy(&length, at + 4, sizeof length);
            // The header check above keeps this subtraction from wrapping, and no sum with the
            // received length can overflow. For a journal record with a 10-byte body and 12 bytes
            // left, 12 - 5 = 7 is less than 10, so it waits.
            if (left - file_header < length) return false;
            report->kind = WorkerReport::Kind::file;
            report->verdict = static_cast<Verdict>(at[1]);
            report->met_by_all = at[2] != 0;
            report->note.losses = static_cast<std::uint8_t>(at[3]);
            std::memcpy(&report->note.error_number, at + 4 + sizeof length,
                        sizeof report->note.error_number);
            report->path = at + file_header;
            report->path_length = static_cast<std::size_t>(length);
            used_ += file_header + static_cast<std::size_t>(length);
            return true;
        }
        case journal_record: {
            if (left < journal_header) return false;
            std::uint32_t length = 0;
            std::memcpy(&length, at + 1, sizeof length);
            if (left - journal_header < length) return false;
            report->kind = WorkerReport::Kind::journal;
            report->body = at + journal_header;
            report->body_length = length;
            used_ += journal_header + length;
            return true;
        }
        case offer_record: {
            if (left < offer_header) return false;
            std::uint64_t numbers[6];
            std::memcpy(numbers, at + 1, sizeof numbers);
            if (left - offer_header < numbers[5]) return false;
            report->kind = WorkerReport::Kind::offer;
            report->old_file = platform::FileIdentity{};
            report->old_file.volume = numbers[0];
            report->old_file.index = numbers[1];
            report->old_file.size = numbers[2];
            report->new_volume = numbers[3];
            report->new_index = numbers[4];
            report->path = at + offer_header;
            report->path_length = static_cast<std::size_t>(numbers[5]);
            used_ += offer_header + report->path_length;
            return true;
        }
        // The letter is the whole record, and the check for an empty store has already covered it.
        case seal_record:
            report->kind = WorkerReport::Kind::seal;
            used_ += 1;
            return true;
        case found_record:
            if (left < found_size) return false;
            report->kind = WorkerReport::Kind::found;
            std::memcpy(&report->found, at + 1, sizeof report->found);
            report->walk_finished = at[1 + sizeof report->found] != 0;
            used_ += found_size;
            return true;
        // The end record is read here: its letter has no case of its own, and the second byte is
        // the interrupted flag.
        default:
            if (left < 2) return false;
            report->kind = WorkerReport::Kind::end;
            report->interrupted = at[1] != 0;
            used_ += 2;
            return true;
    }
}
