#pragma once
// The whole of a file a test or a tool wrote, byte for byte; empty when it cannot be read, so that the
// expectation on its content fails and shows what was there instead.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rigtest {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace rigtest
