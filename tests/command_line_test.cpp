// The splitter for hosts that deliver the command line as one string.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

// Copies the arguments into strings before the local arrays go away. A negative count becomes one
// marker string that no row of the table expects, so running out of room shows as a mismatch.
std::vector<std::string> split(const std::string& text) {
    char storage[256];
    char* arguments[16];
    const int count = platform::split_command_line(text.c_str(), storage, sizeof storage,
                                                   arguments, 16);
    if (count < 0) return {"<overflow>"};
    return std::vector<std::string>(arguments, arguments + count);
}

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsByTheRules) {
    struct Case {
        std::string text;
        Args arguments;
    };
    // Backslashes count only before a quote: two give one backslash and the quote still opens,
    // three give one backslash and a plain quote, while a\\b keeps both. Quotes join with the text
    // they touch, so ab"" is just ab, but "" standing alone is an empty argument.
    for (const Case& c : std::vector<Case>{
             {"", {}},
             {"   \t ", {}},
             {"a.txt", {"a.txt"}},
             {"  a.txt  ", {"a.txt"}},
             {"My Files", {"My", "Files"}},
             {"a \t b", {"a", "b"}},
             {"\"My Files\\a.txt\"", {"My Files\\a.txt"}},
             {"\"\"", {""}},
             {"\"\" x", {"", "x"}},
             {"ab\"c d\"e", {"abc de"}},
             {"\"open ended", {"open ended"}},
             {"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}},
             {"a\\\\b", {"a\\\\b"}},
             {"a\\\"b", {"a\"b"}},
             {"a\\\\\"b c\"", {"a\\b c"}},
             {"a\\\\\\\"b", {"a\\\"b"}},
             {"trail\\", {"trail\\"}},
             {"\"C:\\My Dir\\\" x", {"C:\\My Dir\" x"}},
             {"ab \"\" cd", {"ab", "", "cd"}},
             {"*.txt 'q'", {"*.txt", "'q'"}},
             {"ab\"\"", {"ab"}},
             {"\"a b\"\"c d\"", {"a bc d"}}}) {
        EXPECT_EQ(split(c.text), c.arguments) << c.text;
    }
}

TEST(CommandLine, ReportsTooLittleRoom) {
    char storage[4];
    char* arguments[2];
    // Six letters cannot fit in 4 bytes.
    EXPECT_EQ(platform::split_command_line("abcdef", storage, sizeof storage, arguments, 2), -1);
    // Three arguments for two places.
    EXPECT_EQ(platform::split_command_line("a b c", storage, sizeof storage, arguments, 2), -1);
    // Both limits are met exactly: two letters with their terminators fill the 4 bytes, and two
    // arguments fill the array.
    EXPECT_EQ(platform::split_command_line("a b", storage, sizeof storage, arguments, 2), 2);
}

}  // namespace
