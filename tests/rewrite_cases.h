// The rewrite cases that every host's build must give byte for byte: the
// file before, and after (empty when it is left as it was). CR LF is "\r\n".
#pragma once

#include <ostream>
#include <string>
#include <vector>

// An empty new_file stands for "unchanged", so a case cannot expect a file with content to become
// empty; old_file is then the expected result.
struct FileCase {
    const char* name;
    std::string old_file;
    std::string new_file;  // empty: the file is left as it was
};

inline void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Builds the expected third line: a quote after the third character and one at the end, so ABCDEFG
// gives ABC"DEFG". The text needs at least three characters, or substr(3) throws.
inline std::string quoted(const std::string& text) {
    return text.substr(0, 3) + "\"" + text.substr(3) + "\"";
}

inline std::vector<FileCase> rewrite_cases() {
    // These lengths lie at the longest third line that is kept whole: 266 characters come back
    // complete, while third_267 and third_300 lose every y behind them.
    const std::string x265(265, 'x');
    const std::string x266(266, 'x');
    // The expected results follow from bounded pieces: at most 11 characters for the first line
    // and 3 for the second, with the last character of each piece dropped. In first_21_plus the
    // pieces are ABCDEFGHIJK, LMN and OPQRSTUV with its line end, which give ABCDEFGHIJ, LM and
    // OPQ"RSTUV". A third line needs 7 characters after the drop: without a final line end
    // ABCDEFGH keeps 7 and is quoted, while ABCDEFG keeps 6 and the file stays as it was. A zero
    // byte ends a piece early, so HEAD before a zero becomes HEA.
    return {
        FileCase{"ordinary", "HEADER01\r\n42\r\nABCDEFGHIJ\r\n", "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n"},
        FileCase{"shortest_third", "HEADER01\r\n42\r\nABCDEFG\r\n", "HEADER01\r\n42\r\nABC\"DEFG\"\r\n"},
        FileCase{"third_one_short", "HEADER01\r\n42\r\nABCDEF\r\n", ""},
        FileCase{"quotes_present", "HEADER01\r\n42\r\nABC\"DEFG\"\r\n", "HEADER01\r\n42\r\nABC\"\"DEFG\"\"\r\n"},
        FileCase{"more_lines", "A1\r\nB2\r\nABCDEFGH\r\nLINE4\r\nLINE5\r\n", "A1\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"no_final_line_end_10", "A1\r\nB2\r\nABCDEFGHIJ", "A1\r\nB2\r\nABC\"DEFGHI\"\r\n"},
        FileCase{"no_final_line_end_8", "A1\r\nB2\r\nABCDEFGH", "A1\r\nB2\r\nABC\"DEFG\"\r\n"},
        FileCase{"no_final_line_end_7", "A1\r\nB2\r\nABCDEFG", ""},
        FileCase{"empty_first_second", "\r\n\r\nABCDEFGH\r\n", "\r\n\r\nABC\"DEFGH\"\r\n"},
        FileCase{"first_11_to_13", "ABCDEFGHIJK\r\n0123456789\r\nZZ\r\n", "ABCDEFGHIJ\r\n\r\n012\"3456789\"\r\n"},
        FileCase{"first_14_to_20", "ABCDEFGHIJKLMNOPQRST\r\nXY\r\n0123456789\r\n", ""},
        FileCase{"first_21_plus", "ABCDEFGHIJKLMNOPQRSTUV\r\nXY\r\n0123456789\r\n", "ABCDEFGHIJ\r\nLM\r\nOPQ\"RSTUV\"\r\n"},
        FileCase{"second_3_to_9", "HEAD\r\nXYZ\r\n0123456789\r\n", ""},
        FileCase{"second_exactly_3", "HEAD\r\nXYZ\r\nABCDEFGHIJ\r\n", ""},
        FileCase{"second_10_plus", "HEAD\r\nXYZABCDEFGH\r\n0123456789\r\n", "HEAD\r\nXY\r\nABC\"DEFGH\"\r\n"},
        FileCase{"second_12", "HEAD\r\nXYZ123456789\r\nrest\r\n", "HEAD\r\nXY\r\n123\"456789\"\r\n"},
        FileCase{"zero_in_third", std::string("A1\r\nB2\r\nABCDEFGH\0IJ\r\n", 21), "A1\r\nB2\r\nABC\"DEFG\"\r\n"},
        FileCase{"zero_early_in_third", std::string("A1\r\nB2\r\nABC\0EFGHIJ\r\n", 21), ""},
        FileCase{"zero_in_first", std::string("HEAD\0ER01\r\n42\r\nABCDEFGHIJ\r\n", 27),
                 "HEA\r\n42\r\nABC\"DEFGHIJ\"\r\n"},
        FileCase{"first_starts_with_zero", std::string("\0A\r\nB2\r\nABCDEFGH\r\n", 18), "\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"lf_line_ends", "HEADER01\n42\nABCDEFGHIJ\n", "HEADER01\r\n42\r\nABC\"DEFGHIJ\"\r\n"},
        FileCase{"one_long_line", "ABCDEFGHIJKLMNOPQRSTU\r\n", "ABCDEFGHIJ\r\nLM\r\nOPQ\"RSTU\"\r\n"},
        FileCase{"third_265", "A\r\nB\r\n" + x265 + "\r\n", "A\r\nB\r\n" + quoted(x265) + "\r\n"},
        FileCase{"third_266", "A\r\nB\r\n" + x266 + "\r\n", "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"third_266_lf", "A\nB\n" + x266 + "\n", "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"third_267", "A\r\nB\r\n" + x266 + "y\r\n", "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"third_300", "A\r\nB\r\n" + x266 + std::string(34, 'y') + "\r\n",
                 "A\r\nB\r\n" + quoted(x266) + "\r\n"},
        FileCase{"ctrl_z_at_end", "A1\r\nB2\r\nABCDEFGH\r\n\x1a", "A1\r\nB2\r\nABC\"DEFGH\"\r\n"},
        FileCase{"high_bytes", "\xe4\xf6\r\n\xff\r\n\x80\x81\x82\x83\x84\x85\x86\x87\r\n",
                 "\xe4\xf6\r\n\xff\r\n\x80\x81\x82\"\x83\x84\x85\x86\x87\"\r\n"},
        FileCase{"empty", "", ""},
        FileCase{"one_short_line", "ABCDEFGHIJ\r\n", ""},
        FileCase{"two_short_lines", "ABCDEFGHIJ\r\n42\r\n", ""},
        FileCase{"third_6_as_read", "A1\r\nB2\r\nABCDEF\r\n", ""},
        FileCase{"lone_cr_counts", "A1\r\nB2\r\nABC\rEFG\r\n", "A1\r\nB2\r\nABC\"\rEFG\"\r\n"},
        FileCase{"nul_first_bytes", std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12), ""}};
}
