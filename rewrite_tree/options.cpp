/*
 * Turns the argument vector into a filled TreeOptions and refuses combinations that contradict
 * each other. One loop walks the arguments and gives each to the long or the short parser, or
 * keeps it as a path; both parsers share the loop's index and move it on when an option's value is
 * the next argument. Checks between options wait until the loop is done, so the order on the
 * command line does not matter to them. Texts are kept as pointers into the argument vector, which
 * must therefore outlive the options.
 */
#include "rewrite_tree/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The message in parse_jobs spells this bound out as text, so the two change together.
constexpr int most_jobs = 4096;

// Returns false in every case, so that a parser can report and fail in one return statement. A
// null argument leaves out the colon and what follows it.
bool usage_error(const char* what, const char* argument) {
    std::fprintf(stderr, "rewrite-tree: %s%s%s\nTry 'rewrite-tree --help'.\n", what,
                 argument != nullptr ? ": " : "", argument != nullptr ? argument : "");
    return false;
}

bool parse_jobs(const char* text, TreeOptions* options) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // A number followed by anything else is refused: "8x" stops the conversion at the x. One too
    // large for a long comes back as the largest or smallest long, so the range test refuses it
    // too, and the cast to int below cannot lose anything.
    if (text[0] == '\0' || *end != '\0' || value < 1 || value > most_jobs) {
        return usage_error("-j takes a number of files from 1 to 4096", text);
    }
    options->jobs = static_cast<int>(value);
    return true;
}

// A long option, with its value after `=` or as the next argument.
bool parse_long(int argument_count, char** arguments, int* at, TreeOptions* options) {
    const char* option = arguments[*at] + 2;
    const char* equals = std::strchr(option, '=');
    const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - option)
                                                 : std::strlen(option);
    // Both length and bytes must agree, so abbreviations are not taken and --exclude-dir is not
    // mistaken for --exclude: 11 bytes against 7. With --name=x the length stops at the equals
    // sign, at 4.
    const auto is = [&](const char* name) {
        return std::strlen(name) == length && std::strncmp(option, name, length) == 0;
    };
    // Moves the caller's index only when it takes the next argument; on failure the index still
    // stands at the option, which the error message then names. The next argument is taken
    // whatever it looks like, so --name --quiet makes "--quiet" the pattern. An empty value after
    // the equals sign counts as given.
    const auto value = [&]() -> const char* {
        if (equals != nullptr) return equals + 1;
        if (*at + 1 < argument_count) return arguments[++*at];
        return nullptr;
    };
    // Pairs a name with the member it sets, so a new flag needs a table row and no further branch
    // here.
    struct Flag {
        const char* name;
        bool TreeOptions::*field;
    };
    static constexpr Flag flags[] = {
        {"verbose", &TreeOptions::verbose},     {"null", &TreeOptions::null_ends},
        {"quiet", &TreeOptions::quiet},         {"dry-run", &TreeOptions::dry_run},
        {"one-file-system", &TreeOptions::one_file_system},
        {"whole-only", &TreeOptions::whole_only}, {"skip-quoted", &TreeOptions::skip_quoted},
        {"help", &TreeOptions::help},           {"version", &TreeOptions::version},
        {"diff", &TreeOptions::diff},
    };
    for (const Flag& flag : flags) {
        if (!is(flag.name)) continue;
        if (equals != nullptr) return usage_error("the option takes no value", arguments[*at]);
        options->*flag.field = true;
        return true;
    }
    struct Patterns {
        const char* name;
        std::vector<const char*> TreeOptions::*field;
    };
    static const Patterns pattern_options[] = {
        {"name", &TreeOptions::name_patterns},
        {"iname", &TreeOptions::iname_patterns},
        {"exclude", &TreeOptions::exclude_patterns},
        {"exclude-dir", &TreeOptions::exclude_dir_patterns},
    };
    struct Named {
        const char* name;
        const char* TreeOptions::*field;
    };
    static constexpr Named named_options[] = {
        {"files-from", &TreeOptions::files_from},
        {"journal", &TreeOptions::journal},
        {"resume", &TreeOptions::resume},
        {"undo", &TreeOptions::undo},
    };
    const auto needed = [&]() -> const char* {
        const char* text = value();
        if (text == nullptr) usage_error("the option needs a value", arguments[*at]);
        return text;
    };
    // Repeated pattern options add up, each to its own list, while in the next table a repeated
    // option replaces the earlier value.
    for (const Patterns& patterns : pattern_options) {
        if (!is(patterns.name)) continue;
        const char* text = needed();
        if (text == nullptr) return false;
        (options->*patterns.field).push_back(text);
        return true;
    }
    for (const Named& named : named_options) {
        if (!is(named.name)) continue;
        const char* text = needed();
        if (text == nullptr) return false;
        options->*named.field = text;
        return true;
    }
    if (is("jobs")) {
        const char* text = needed();
        return text != nullptr && parse_jobs(text, options);
    }
    return usage_error("unknown option", arguments[*at]);
}

// Short options, several in one argument (-vn0); -j takes the rest of the
// argument or the next one.
bool parse_short(int argument_count, char** arguments, int* at, TreeOptions* options) {
    for (const char* letter = arguments[*at] + 1; *letter != '\0'; ++letter) {
        switch (*letter) {
            case 'v': options->verbose = true; break;
            case '0': options->null_ends = true; break;
            case 'q': options->quiet = true; break;
            case 'n': options->dry_run = true; break;
            case 'x': options->one_file_system = true; break;
            case 'h': options->help = true; break;
            case 'j':
                // The letter ends the argument either way: in -vj4n the number's text is "4n",
                // which is refused, while -vnj4 sets both flags and four jobs.
                if (letter[1] != '\0') return parse_jobs(letter + 1, options);
                if (*at + 1 >= argument_count) return usage_error("-j needs a number", nullptr);
                return parse_jobs(arguments[++*at], options);
            default: {
                // Built as a string of its own so that the message names the one bad letter, not
                // the whole cluster.
                const char unknown[] = {'-', *letter, '\0'};
                return usage_error("unknown option", unknown);
            }
        }
    }
    return true;
}

}  // namespace

bool parse_options(int argument_count, char** arguments, TreeOptions* options) {
    bool options_end = false;
    for (int at = 1; at < argument_count; ++at) {
        const char* argument = arguments[at];
        // A lone "-" and an empty argument are paths too, and after "--" so is everything, a
        // second "--" included.
        if (options_end || argument[0] != '-' || argument[1] == '\0') {
            options->paths.push_back(argument);
        } else if (std::strcmp(argument, "--") == 0) {
            options_end = true;
        } else if (argument[1] == '-') {
            // The index goes by address because a value taken from the next argument must not be
            // seen again by this loop as a path.
            if (!parse_long(argument_count, arguments, &at, options)) return false;
        } else if (!parse_short(argument_count, arguments, &at, options)) {
            return false;
        }
    }
    // Asking for help or the version needs no path, so this comes before the checks below. A bad
    // option anywhere on the line has already failed in the loop.
    if (options->help || options->version) return true;
    if (options->resume != nullptr || options->undo != nullptr) {
        // The journal holds the operands and options of the run it records.
        if (options->resume != nullptr && options->undo != nullptr) {
            return usage_error("--resume and --undo do not go together", nullptr);
        }
        if (!options->paths.empty() || options->files_from != nullptr) {
            return usage_error("--resume and --undo take their paths from the journal", nullptr);
        }
        if (options->journal != nullptr) {
            return usage_error("--resume and --undo go on recording in the journal they name",
                               nullptr);
        }
        return true;
    }
    // --diff alone is a dry run that shows its changes.
    if (options->diff) options->dry_run = true;
    // A --files-from list stands in for paths even before it is read, so a list that turns out
    // empty is no usage error here.
    if (options->paths.empty() && options->files_from == nullptr) {
        return usage_error("no PATH given", nullptr);
    }
    return true;
}

// Goes to standard output, unlike usage errors, which go to standard error. The text is separate
// from the option tables, so an option added there has to be described here as well.
void print_usage() {
    std::fputs(
        "Usage: rewrite-tree [OPTION]... PATH...\n"
        "Rewrite each regular file named or found below the named directories as\n"
        "rewrite(1) would, each file once.\n"
        "\n"
        "  -v, --verbose          a line for each file: outcome TAB reason TAB name\n"
        "  -0, --null             end those lines with NUL instead of LF\n"
        "  -q, --quiet            write nothing; the exit status tells\n"
        "  -n, --dry-run          read and decide, write nothing\n"
        "  -x, --one-file-system  stay on the volume of each named directory\n"
        "      --name GLOB        only files whose base name matches (repeatable)\n"
        "      --iname GLOB       as --name, upper and lower case alike\n"
        "      --exclude GLOB     not the files whose base name matches (repeatable)\n"
        "      --exclude-dir GLOB not into directories whose name matches (repeatable)\n"
        "      --files-from FILE  the files named in FILE, one a line (- standard input;\n"
        "                         NUL-separated with -0)\n"
        "      --diff             show each change as a unified diff; a dry run\n"
        "      --journal FILE     record the run in FILE, to finish or undo it later\n"
        "      --resume FILE      finish the run recorded in FILE\n"
        "      --undo FILE        put back what the run recorded in FILE changed\n"
        "      --whole-only       leave alone a file whose rewrite would lose a byte\n"
        "      --skip-quoted      leave alone a file whose third line is quoted already\n"
        "  -j, --jobs N           files in flight at once, in all\n"
        "  -h, --help             this text\n"
        "      --version          the version\n"
        "\n"
        "Exit status: 0 when nothing failed, 1 when a file failed or was left alone\n"
        "for a reason other than the format, 2 for a usage error.\n",
        stdout);
}
