#pragma once
// A folder of this test process's own in the system's temp folder, made on first use and removed with
// all it holds when the process exits, so that files written for a table of cases (each ctest run of one
// case builds the whole table) leave nothing behind.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rigtest {

inline const std::filesystem::path& scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string name = (std::filesystem::temp_directory_path() / "rig-test-XXXXXX").string();
            if (!::mkdtemp(name.data()))
                throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
            path = name;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

}  // namespace rigtest
