// A whole file's bytes, for the end-to-end tests of every host.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}
