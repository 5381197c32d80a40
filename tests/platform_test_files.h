// What the platform suite (platform_test.cpp) needs of the host beside the
// interface itself: a directory of its own, files made, read back and
// listed as another program sees them, and another program's changes as
// this host lets them happen. Each host gives its own:
// posix_platform_files.cpp, win32/platform_files.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace host_files {

// Names are as the interface takes them: narrow, with the host's separator.
extern const std::string separator;
// A name that is fully qualified as it stands, to build others on.
extern const std::string root;
// A character device every process can open for reading.
extern const std::string null_device;
// How many replacements the host lets be pending at once.
extern const int pending_at_once;
// Whether the read's handle keeps every other program from writing,
// replacing or removing the file; otherwise they may, and the replacement
// finds out that they did.
extern const bool read_holds_the_file;

// A fresh directory made the current one (its qualified name), and the way
// back, the directory and all it holds removed.
std::string enter_new_directory();
void leave_and_remove(const std::string& directory);

// Creates or empties the file and writes `bytes`, as another program would.
void make_file(const std::string& name, const std::string& bytes);
// The file's bytes, or "<missing>".
std::string read_back(const std::string& name);

// Each entry of a directory with its content, sorted by name.
using Listing = std::vector<std::pair<std::string, std::string>>;
Listing listing(const std::string& directory);

// Another program's changes to the file under `name`; each tells whether
// the host let it happen.
bool write_as_another_program(const std::string& name, const std::string& bytes);
bool open_for_writing_as_another_program(const std::string& name);
bool rename_another_file_over(const std::string& name, const std::string& bytes);
bool move_aside_and_make_another(const std::string& name, const std::string& aside,
                                 const std::string& bytes);
bool remove_as_another_program(const std::string& name);

// Another program holding the file open for writing until let go.
using Holder = std::intptr_t;
Holder hold_open_for_writing(const std::string& name);
void let_go(Holder holder);

// Whether the read's handle guards the file against other writers here:
// always where the host's share mode does, only where a lease was had
// otherwise.
bool read_is_guarded(platform::Handle read);

bool is_open(platform::Handle handle);
bool is_inherited(platform::Handle handle);

}  // namespace host_files
