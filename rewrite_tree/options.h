// The command line of rewrite-tree.
#pragma once

#include <vector>

struct TreeOptions {
    bool verbose = false;        // -v: a line for each file
    bool null_ends = false;      // -0: those lines end with NUL
    bool quiet = false;          // -q: nothing at all
    bool dry_run = false;        // -n: decide, write nothing
    bool one_file_system = false;  // -x
    bool whole_only = false;     // --whole-only
    bool skip_quoted = false;    // --skip-quoted
    int jobs = 0;                // -j: files in flight in all; 0, the machine's choice
    std::vector<const char*> name_patterns;  // --name, any of them
    std::vector<const char*> paths;
    bool help = false;
    bool version = false;
};

// Fills `options` from the arguments; false, after a line on standard
// error, for a usage error.
bool parse_options(int argument_count, char** arguments, TreeOptions* options);

void print_usage();
