// Files named on the command line are read with a limit by kind: what is refused and what it says.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/io/input_file.hpp"

namespace {

namespace fs = std::filesystem;
using rig::io::InputFileError;

class InputFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("input_file_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    std::string refusal(const std::string& path, std::size_t max = 1024) {
        try {
            rig::io::read_file(path, max, "a test file");
        } catch (const InputFileError& e) {
            return e.what();
        }
        return "(read)";
    }
    fs::path dir_;
};

TEST_F(InputFile, RefusesWhatIsNotASmallEnoughFileByName) {
    const std::string sparse = (dir_ / "sparse").string();
    std::ofstream(sparse).put('x');
    fs::resize_file(sparse, 1ull << 30);
    struct Case {
        std::string path, says;
    } cases[] = {
        {(dir_ / "missing").string(), "no such file"},
        {dir_.string(), "is a directory"},
        {"/dev/zero", "is a device, not a file"},
        {file("big", std::string(1025, 'x')), "is 1025 bytes; a test file is at most 1 KB"},
        {sparse, "is 1.0 GB; a test file is at most 1 KB"},
        {file("x", "") + "/below", "no such file (a part of the path is not a directory)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.says) << c.path;
    EXPECT_EQ(rig::io::read_text_file(file("ok", "{\"a\": 1}"), 1024, "a test file"), "{\"a\": 1}");
}

// A pipe has no size to check: it is read up to the limit and refused past it.
TEST_F(InputFile, ReadsAPipeWithTheSameLimit) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::size_t size : {100u, 5000u}) {
        std::thread writer([&] { std::ofstream(fifo) << std::string(size, 'p'); });
        std::string what = "(read)";
        std::size_t got = 0;
        try {
            got = rig::io::read_file(fifo, 1024, "a test file").size();
        } catch (const InputFileError& e) {
            what = e.what();
        }
        writer.join();
        if (size <= 1024)
            EXPECT_EQ(got, size);
        else
            EXPECT_EQ(what, "is more than 1 KB; a test file is at most 1 KB");
    }
}

}  // namespace
