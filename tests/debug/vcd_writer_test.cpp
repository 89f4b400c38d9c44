// The VCD writer: time order from reports that come late, the window, the header a viewer needs.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/trace/vcd_writer.hpp"
#include "tests/support/read_text.hpp"

namespace {

using rig::trace::VcdWindow;
using rig::trace::VcdWriter;

std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + std::to_string(::getpid()) + ".vcd"))
        .string();
}

// The part after $enddefinitions.
std::string body(const std::string& vcd) {
    const auto p = vcd.find("$enddefinitions $end\n");
    return p == std::string::npos ? "" : vcd.substr(p + 21);
}

TEST(VcdWriter, SortsLateReportsAndKeepsTheLastChangeOfANanosecond) {
    const std::string path = temp_path("vcd_order");
    {
        VcdWriter w(path, {});
        const int a = w.add_signal("SDA", true), b = w.add_signal("SCL", false);
        w.change(b, true, 300);
        w.change(a, false, 100);  // reported after a later change of another signal
        w.change(b, false, 300);  // same nanosecond: this one stands
        w.change(a, true, 200);
        w.change(a, true, 250);  // no change of level: nothing written
        w.flush_until(1000);
        w.change(a, false, 500);  // older than what is written: lands just after it, counted
        EXPECT_EQ(w.late_changes(), 1u);
        w.finish(2000);
        EXPECT_EQ(w.bytes_written(), std::filesystem::file_size(path));
    }
    const std::string vcd = rigtest::read_text(path);
    std::filesystem::remove(path);
    EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 ! SDA $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 \" SCL $end"), std::string::npos);
    EXPECT_EQ(body(vcd), "#0\n$dumpvars\n1!\n0\"\n$end\n#100\n0!\n#200\n1!\n#1001\n0!\n#2000\n");
}

TEST(VcdWriter, WindowStartsWithTheLevelsAtItsStartAndDropsWhatLiesOutside) {
    const std::string path = temp_path("vcd_window");
    {
        VcdWriter w(path, VcdWindow{1000, 2000});
        const int a = w.add_signal("A", false), b = w.add_signal("B", false);
        w.change(a, true, 10);  // before the window: only its level counts
        w.change(b, true, 20);
        w.change(b, false, 900);
        w.change(b, true, 850);  // older than the change before it: the level at 900 stands
        w.change(a, false, 1500);
        w.change(b, true, 2000);  // at the end: outside
        w.change(a, true, 5000);
        w.finish(6000);
    }
    const std::string vcd = rigtest::read_text(path);
    std::filesystem::remove(path);
    EXPECT_EQ(body(vcd), "#1000\n$dumpvars\n1!\n0\"\n$end\n#1500\n0!\n#2000\n");
}

// A window placed while the run goes: the changes since its start were queued, so the levels at its
// start count every change before it, also one reported after a later one, and none after it.
TEST(VcdWriter, PendingWindowPlacedLaterKeepsExactLevelsAtItsStart) {
    const std::string path = temp_path("vcd_pending");
    {
        VcdWriter w(path, VcdWindow{0, 0, true});
        const int a = w.add_signal("A", false), b = w.add_signal("B", false);
        w.change(a, true, 10);
        w.flush_until(100);  // applied as levels only: nothing is written yet
        w.change(b, true, 1200);
        w.change(a, false, 1100);  // reported after a later change, still before the start
        w.change(b, false, 1600);
        w.set_window({1150});
        w.flush_until(1180);  // the start's levels are written here
        w.change(a, true, 1700);
        w.set_window({1150, 1650});  // the end, once known; the change at 1700 lies past it
        w.finish(3000);
    }
    const std::string vcd = rigtest::read_text(path);
    std::filesystem::remove(path);
    EXPECT_EQ(body(vcd), "#1150\n$dumpvars\n0!\n0\"\n$end\n#1200\n1\"\n#1600\n0\"\n#1650\n");
}

TEST(VcdWriter, PendingWindowNeverPlacedGivesAnEmptyTraceAtTheEnd) {
    const std::string path = temp_path("vcd_never");
    {
        VcdWriter w(path, VcdWindow{0, 0, true});
        const int a = w.add_signal("A", false);
        w.change(a, true, 10);
        w.finish(500);
    }
    const std::string vcd = rigtest::read_text(path);
    std::filesystem::remove(path);
    EXPECT_EQ(body(vcd), "#500\n$dumpvars\n1!\n$end\n");
}

TEST(VcdWriter, ManySignalsGetDistinctIdentifiers) {
    const std::string path = temp_path("vcd_ids");
    {
        VcdWriter w(path, {});
        for (int i = 0; i < 200; ++i) w.add_signal("s" + std::to_string(i), false);
        w.finish(0);
    }
    const std::string vcd = rigtest::read_text(path);
    std::filesystem::remove(path);
    std::set<std::string> ids;
    std::istringstream in(vcd);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("$var wire 1 ", 0) != 0) continue;
        std::istringstream f(line.substr(12));
        std::string id;
        f >> id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(VcdWriter, RefusesAnEmptyWindowAndSaysWhyAPathIsUnwritable) {
    EXPECT_THROW(VcdWriter(temp_path("vcd_bad"), VcdWindow{5, 5}), std::invalid_argument);
    try {
        VcdWriter w("/nonexistent-dir/x.vcd", {});
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd.part': No such file or directory"),
                  std::string::npos)
            << e.what();
    }
}

TEST(VcdWriter, OnlyAFinishedTraceTakesItsName) {
    const std::string path = temp_path("vcd_part");
    {
        VcdWriter w(path, {});
        w.change(w.add_signal("SDA", true), false, 10);
        w.flush_until(100);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::exists(path + ".part"));
        w.finish(200);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    std::filesystem::remove(path);
    {
        VcdWriter abandoned(path, {});  // a run that never finished its trace
        abandoned.add_signal("SDA", true);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove(path + ".part");
}

TEST(VcdWriter, AFullDeviceFailsAtItsFirstWriteWithTheReason) {
    VcdWriter w("/dev/full", {});  // a device: written as it stands, nothing beside it
    const int s = w.add_signal("SDA", true);
    for (std::int64_t t = 1; t <= 2'000'000 && w.error() == 0; ++t) {
        w.change(s, t & 1, t * 10);
        if (t % 1000 == 0) w.flush_until(t * 10);
    }
    EXPECT_EQ(w.error(), ENOSPC);
    EXPECT_NE(w.failure().find("'/dev/full': No space left on device"), std::string::npos) << w.failure();
    EXPECT_LT(w.bytes_written(), 2u << 20);  // no more than its buffer: nothing landed
    EXPECT_THROW(w.finish(30'000'000), std::runtime_error);
}

}  // namespace
