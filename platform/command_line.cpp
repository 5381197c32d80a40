// The rules: blanks and tabs outside quoting separate arguments; a double
// quote switches quoting and is dropped; backslashes are literal unless they
// stand before a double quote, where each pair becomes one backslash and an
// odd one left over makes the quote literal. Nothing else is special: no
// wildcards, no single quotes, no variables, no double-byte awareness.

#include "platform/command_line.h"

namespace platform {

namespace {

class ArgumentWriter {
public:
    ArgumentWriter(char* storage, std::size_t storage_size, char** arguments, int max_arguments)
        : storage_(storage), storage_size_(storage_size), arguments_(arguments),
          max_arguments_(max_arguments) {}

    // Adds a byte to the argument under way, beginning one if none is.
    void put(char byte) {
        begin();
        if (used_ + 1 >= storage_size_) {
            overflow_ = true;
            return;
        }
        storage_[used_++] = byte;
    }

    void begin() {
        if (in_argument_ || overflow_) return;
        if (count_ == max_arguments_ || used_ >= storage_size_) {
            overflow_ = true;
            return;
        }
        arguments_[count_++] = storage_ + used_;
        in_argument_ = true;
    }

    void end() {
        if (!in_argument_ || overflow_) return;
        storage_[used_++] = '\0';
        in_argument_ = false;
    }

    int result() const { return overflow_ ? -1 : count_; }

private:
    char* storage_;
    std::size_t storage_size_;
    char** arguments_;
    int max_arguments_;
    std::size_t used_ = 0;
    int count_ = 0;
    bool in_argument_ = false;
    bool overflow_ = false;
};

bool is_separator(char byte) { return byte == ' ' || byte == '\t'; }

}  // namespace

int split_command_line(const char* text, char* storage, std::size_t storage_size,
                       char** arguments, int max_arguments) {
    ArgumentWriter writer(storage, storage_size, arguments, max_arguments);
    bool quoting = false;
    const char* at = text;
    while (*at != '\0') {
        if (is_separator(*at) && !quoting) {
            writer.end();
            ++at;
            continue;
        }
        if (*at == '\\') {
            std::size_t run = 0;
            while (at[run] == '\\') ++run;
            if (at[run] != '"') {
                for (std::size_t i = 0; i < run; ++i) writer.put('\\');
                at += run;
                continue;
            }
            for (std::size_t i = 0; i < run / 2; ++i) writer.put('\\');
            at += run;
            if (run % 2 == 1) {
                writer.put('"');
                ++at;
                continue;
            }
        }
        if (*at == '"') {
            writer.begin();
            quoting = !quoting;
            ++at;
            continue;
        }
        writer.put(*at);
        ++at;
    }
    writer.end();
    return writer.result();
}

}  // namespace platform
