// Taking a recorded run back: every file that still holds exactly what the
// run wrote gets its old bytes again, by the same replacement a rewrite
// uses, recorded in the same journal so that an undo that stops can be run
// again to finish.
#pragma once

#include "rewrite_tree/options.h"

// The undo of the run recorded in options.undo: the exit status.
int undo_entry(const TreeOptions& options);
