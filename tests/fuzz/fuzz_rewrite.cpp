// Runs the whole program logic (the reads, the acceptance, the rewrite) over
// the fake platform on arbitrary file bytes and read sizes, and checks what
// must always hold. The first input byte picks the read sizes; the rest is the
// file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fake_platform.h"
#include "rewrite/rewrite.h"
#include "text_streams/text_stream.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// What the run left: the new content, or the old one when nothing was
// written.
std::string run_over(const std::string& file, platform::HandleKind kind,
                     const std::vector<std::size_t>& read_sizes) {
    fake::reset();
    fake::add_file("f.txt", file, kind);
    fake::state().read_sizes = read_sizes;
    char program[] = "rewrite";
    char name[] = "f.txt";
    char* arguments[] = {program, name, nullptr};
    require(rewrite_entry(2, arguments) == 0);
    close_all_streams();
    require(fake::state().handles.empty());
    const fake::File& after = *fake::find_file("f.txt");
    if (kind == platform::HandleKind::disk_file) return after.bytes;
    std::string written;
    for (const std::string& write : after.writes) written += write;
    return written.empty() ? file : written;
}

// Nothing, or exactly three lines each ending in CR LF, with no LF inside
// them, the third beginning with three bytes and a quote and ending with one.
void check_output(const std::string& before, const std::string& after) {
    if (after == before) return;
    std::size_t start = 0;
    std::string lines[3];
    for (std::string& line : lines) {
        const std::size_t end = after.find("\r\n", start);
        require(end != std::string::npos);
        line = after.substr(start, end - start);
        require(line.find('\n') == std::string::npos);
        require(line.find('\0') == std::string::npos);
        start = end + 2;
    }
    require(start == after.size());
    require(lines[0].size() <= 10 && lines[1].size() <= 2);
    require(lines[2].size() >= 9 && lines[2].size() <= 268);
    require(lines[2][3] == '"' && lines[2].back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 1103515245u + 12345u;
        cuts.push_back(1 + (seed >> 16) % (data[0] % 16 + 1));
    }

    check_output(file, run_over(file, platform::HandleKind::disk_file, {}));

    // A pipe may cut its bytes anywhere: the outcome must not depend on it.
    const std::string whole = run_over(file, platform::HandleKind::pipe, {});
    check_output(file, whole);
    require(run_over(file, platform::HandleKind::pipe, cuts) == whole);
    return 0;
}
