// `rig sim` without --image finds the image from the rig executable's own place in the build tree, not
// from the current directory, and says how to build it when it is not there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct SimRun {
    int code = -1;
    std::string output;  // stdout and stderr together
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `rig sim` briefly from `cwd`, naming no image.
SimRun rig_sim_from(const fs::path& rig, const fs::path& cwd) {
    const std::string cmd = "cd " + quoted(cwd) + " && " + quoted(rig) + " sim --duration 0.2 --out " +
                            quoted(cwd / "out") + " 2>&1";
    SimRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// What `rig --version` prints.
std::string rig_version(const fs::path& rig) {
    std::string out;
    FILE* p = ::popen((quoted(rig) + " --version 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

class DefaultImage : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("rig_default_image_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        dir = fs::canonical(dir);  // as the tool sees its own path, symlinks resolved
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(DefaultImage, BuiltToolFindsItsImageFromAnotherDirectory) {
    const SimRun r = rig_sim_from(RIG_TOOL, dir);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("image " + fs::canonical(KEL_ELF_PATH).string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("summary:"), std::string::npos) << r.output;
}

// A copy of the tool in another tree looks in that tree: first there is no image (and the message says
// how to build one), then there is.
TEST_F(DefaultImage, CopiedToolLooksInItsOwnTree) {
    const fs::path image_from_bin =
        fs::path(KEL_ELF_PATH).lexically_relative(fs::path(RIG_TOOL).parent_path());
    fs::path bin = dir;
    for (const auto& part : image_from_bin)
        if (part == "..") bin /= "d";
    bin /= "bin";
    fs::create_directories(bin);
    const fs::path rig = bin / "rig";
    std::error_code ec;
    fs::create_hard_link(RIG_TOOL, rig, ec);
    if (ec) fs::copy_file(RIG_TOOL, rig);
    const fs::path image = (bin / image_from_bin).lexically_normal();
    ASSERT_EQ(image.string().rfind(dir.string(), 0), 0u) << image;

    const SimRun missing = rig_sim_from(rig, dir);
    EXPECT_EQ(missing.code, 2) << missing.output;
    EXPECT_NE(missing.output.find("no firmware image at " + image.string()), std::string::npos)
        << missing.output;
    EXPECT_NE(missing.output.find("`make firmware`"), std::string::npos) << missing.output;
    EXPECT_EQ(missing.output.find("summary:"), std::string::npos) << missing.output;
    const std::string no_image = rig_version(rig);
    EXPECT_NE(no_image.find("image: no firmware image at " + image.string()), std::string::npos) << no_image;

    fs::create_directories(image.parent_path());
    fs::copy_file(KEL_ELF_PATH, image);
    const SimRun found = rig_sim_from(rig, dir);
    EXPECT_EQ(found.code, 0) << found.output;
    EXPECT_NE(found.output.find("image " + image.string() + " (build id "), std::string::npos)
        << found.output;
    EXPECT_NE(found.output.find("summary:"), std::string::npos) << found.output;
    const std::string with_image = rig_version(rig);
    EXPECT_NE(with_image.find("image: " + image.string() + ", build id "), std::string::npos) << with_image;
}

}  // namespace
