// The names --files-from gives: read whole before the run starts, from the
// file named or from standard input ("-"), one a line, or NUL-separated
// under -0, the way `find -print0` gives them.
#pragma once

#include "rewrite_tree/options.h"

// Fills options->listed_names; false, after a line on standard error, when
// the list could not be read.
bool read_name_list(TreeOptions* options);
