/*
 * Hands tree_entry and close_all_streams to platform::run_process, whose result becomes the exit
 * status.
 */
#include "platform/platform.h"
#include "rewrite_tree/tree_run.h"
#include "text_streams/text_stream.h"

int main(int argument_count, char** arguments) {
    return platform::run_process(argument_count, arguments, tree_entry, close_all_streams);
}
