#include "rewrite_tree/name_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Splits the bytes into names: a line end, or a NUL under -0, ends each;
// an empty one names nothing. A line's CR before its LF is the line end's.
void split_names(const std::string& bytes, bool null_ends, std::vector<std::string>* names) {
    const char end = null_ends ? '\0' : '\n';
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t stop = bytes.find(end, start);
        if (stop == std::string::npos) stop = bytes.size();
        std::size_t length = stop - start;
        if (!null_ends && length > 0 && bytes[start + length - 1] == '\r') --length;
        if (length > 0) names->emplace_back(bytes, start, length);
        start = stop + 1;
    }
}

}  // namespace

bool read_name_list(TreeOptions* options) {
    if (options->files_from == nullptr) return true;
    const bool from_standard_input = std::strcmp(options->files_from, "-") == 0;
    std::FILE* list = from_standard_input ? stdin : std::fopen(options->files_from, "rb");
    std::string bytes;
    bool read = list != nullptr;
    int error = errno;
    while (read) {
        char chunk[65536];
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, list);
        bytes.append(chunk, got);
        if (got < sizeof chunk) {
            error = errno;
            read = std::ferror(list) == 0;
            break;
        }
    }
    if (list != nullptr && !from_standard_input) std::fclose(list);
    if (!read) {
        // The C library's own error number, so its own words.
        std::fprintf(stderr, "rewrite-tree: --files-from could not be read (%s): %s\n",
                     std::strerror(error), options->files_from);
        return false;
    }
    split_names(bytes, options->null_ends, &options->listed_names);
    return true;
}
