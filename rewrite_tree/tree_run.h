// The run of rewrite-tree: files taken from the walk in batches of those in
// flight, each read and decided, the accepted ones written to their
// replacements, and each batch committed together; then the report.
#pragma once

// The program's entry: the exit status (0, 1, 2), or the end of the
// process by an interrupt that arrived, once the files in flight are done
// and the summary is out.
int tree_entry(int argument_count, char** arguments);
