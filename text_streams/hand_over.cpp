// Handing output to the platform: the one place where an LF becomes CR LF.
// Nothing else is changed: a CR already before an LF stays, no byte is
// dropped and none is added at the end.

#include "platform/platform.h"
#include "text_streams/hand_over.h"

namespace {

constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;

}  // namespace

void HandOver::add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size && !failed_; ++i) {
        unsigned char* staged = stream_->staged;
        if (staged_count_ + most_bytes_per_byte_handed_over > sizeof stream_->staged &&
            !write_staged()) {
            return;
        }
        if (bytes[i] == lf) staged[staged_count_++] = cr;
        staged[staged_count_++] = bytes[i];
    }
}

bool HandOver::finish() { return !failed_ && write_staged(); }

bool HandOver::write_staged() {
    if (staged_count_ == 0) return true;
    std::size_t accepted = 0;
    const platform::Status status =
        stream_->operations->write(stream_->handle, stream_->staged, staged_count_, &accepted);
    // A short write is a failed write: the rest is not tried again.
    const bool written = status == platform::Status::ok && accepted == staged_count_;
    staged_count_ = 0;
    if (!written) {
        failed_ = true;
        stream_->error_flag = true;
    }
    return written;
}
