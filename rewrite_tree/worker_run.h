// A run of rewrite-tree shared among worker processes, where the host has
// them (platform::has_worker_processes); built only there.
#pragma once

#include "rewrite_tree/options.h"
#include "rewrite_tree/tally.h"
#include "rewrite_tree/tree_run.h"

// Starts `workers` workers with `in_flight` files in flight among them and
// merges their reports into `tally`; true when the run stopped early. Only
// the parent returns.
bool run_in_workers(const RunSetting& setting, int workers, int in_flight, Tally* tally);
