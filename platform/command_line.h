// Splitting a command line that arrives as one string into the argument list,
// for hosts that deliver it so. The program's name is not part of the text.
#pragma once

#include <cstddef>

namespace platform {

// Splits `text` into arguments. Each argument is copied, zero-ended, into
// `storage`, and a pointer to it goes into `arguments`. Returns the number of
// arguments, or -1 when `storage` or `arguments` is too small. An argument
// never outgrows its text, so storage of the text's length plus one byte per
// argument always suffices.
int split_command_line(const char* text, char* storage, std::size_t storage_size,
                       char** arguments, int max_arguments);

}  // namespace platform
