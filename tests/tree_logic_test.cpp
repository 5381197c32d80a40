// rewrite-tree's own logic: the name patterns of --name and the set that
// lets each file be rewritten once.
#include <gtest/gtest.h>

#include <cstdint>

#include "rewrite_tree/name_pattern.h"
#include "rewrite_tree/seen_files.h"

namespace {

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(NamePattern, MatchesAsTheShellDoes) {
    static constexpr PatternCase cases[] = {
        {"*.txt", "a.txt", true},        {"*.txt", "a.txt.bak", false},
        {"*.txt", ".txt", true},         {"*", "", true},
        {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},
        {"?.txt", "ab.txt", false},      {"??.txt", "ab.txt", true},
        {"[ab]1", "b1", true},           {"[ab]1", "c1", false},
        {"[!ab]1", "c1", true},          {"[!ab]1", "a1", false},
        {"[a-c]x", "bx", true},          {"[a-c]x", "dx", false},
        {"[]]", "]", true},              {"[", "[", true},
        {"\\*", "*", true},              {"\\*", "a", false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"name ", "name ", true},        {"name", "name ", false},
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
    }
}

TEST(SeenFiles, EachFileOnceAcrossVolumesAndGrowth) {
    SeenFiles seen;
    constexpr std::uint64_t files = 50000;
    // Grown between batches of 32, as the run grows it.
    for (std::uint64_t index = 0; index < files; ++index) {
        if (index % 32 == 0) {
            ASSERT_TRUE(seen.make_room(32));
        }
        ASSERT_TRUE(seen.first_meeting(1, index, 0)) << index;
    }
    ASSERT_TRUE(seen.make_room(32));
    // The same number on another volume is another file.
    EXPECT_TRUE(seen.first_meeting(2, 7, 0));
    EXPECT_FALSE(seen.first_meeting(2, 7, 0));
    // So is the same lower half under another upper one (ReFS's 128-bit
    // numbers), across the table's growth.
    ASSERT_TRUE(seen.make_room(64));
    for (std::uint64_t index = 0; index < files; index += 997) {
        EXPECT_TRUE(seen.first_meeting(1, index, 1)) << index;
        EXPECT_FALSE(seen.first_meeting(1, index, 1)) << index;
    }
    for (std::uint64_t index = 0; index < files; index += 997) {
        EXPECT_FALSE(seen.first_meeting(1, index, 0)) << index;
    }
}

}  // namespace
