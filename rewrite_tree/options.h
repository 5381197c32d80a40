// The command line of rewrite-tree.
#pragma once

#include <string>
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
    bool diff = false;           // --diff: a unified diff of each change (a dry run)
    std::vector<const char*> name_patterns;   // --name, any of them
    std::vector<const char*> iname_patterns;  // --iname, any of them, case-blind
    std::vector<const char*> exclude_patterns;      // --exclude: base names not taken
    std::vector<const char*> exclude_dir_patterns;  // --exclude-dir: directories not entered
    const char* files_from = nullptr;  // --files-from: the names to take, "-" standard input
    const char* journal = nullptr;     // --journal: where the run is recorded
    const char* resume = nullptr;      // --resume: the journal of a run to finish
    const char* undo = nullptr;        // --undo: the journal of a run to take back
    std::vector<const char*> paths;
    // The names --files-from gave, read once before the run starts
    // (name_list.h), so that every worker walks the same list.
    std::vector<std::string> listed_names;
    bool help = false;
    bool version = false;
};

// Fills `options` from the arguments; false, after a line on standard
// error, for a usage error.
bool parse_options(int argument_count, char** arguments, TreeOptions* options);

void print_usage();
