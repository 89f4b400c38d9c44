// Finding the rig's port in a fake /dev and /sys laid out as udev and the kernel lay out a USB-serial
// adapter, and holding a port against a second opener.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/serial/port_finder.hpp"
#include "host/serial/port_lock.hpp"
#include "host/serial/pty_endpoint.hpp"
#include "host/serial/pty_registry.hpp"
#include "host/serial/serial_port.hpp"
#include "tests/host/run_tool.hpp"

namespace {

namespace fs = std::filesystem;

class FakeSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("rig_ports_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // An FTDI adapter on ttyUSB0 with its by-id link, a CDC device on ttyACM0 without one, and a
        // console tty that is no candidate.
        const fs::path usb = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        fs::create_directories(usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0");
        put(usb / "idVendor", "0403");
        put(usb / "idProduct", "6001");
        put(usb / "manufacturer", "FTDI");
        put(usb / "product", "FT232R USB UART");
        put(usb / "serial", "A50285BI");
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_symlink("../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                           root_ / "sys/class/tty/ttyUSB0");
        fs::create_symlink("../../../ttyUSB0", usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0/device");
        fs::create_directories(root_ / "dev/serial/by-id");
        for (const char* n : {"ttyUSB0", "ttyACM0", "tty1"}) put(root_ / "dev" / n, "");
        fs::create_symlink("../../ttyUSB0",
                           root_ / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    }
    void TearDown() override { fs::remove_all(root_); }
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }
    fs::path root_;
};

TEST_F(FakeSystem, ListsTheByIdNameWithTheUsbIdentityThenOtherTtys) {
    const auto ports = rig::serial::find_ports(root_.string());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].path, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(ports[0].device, "/dev/ttyUSB0");
    EXPECT_EQ(
        rig::serial::describe(ports[0]),
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 -> /dev/ttyUSB0  0403:6001 FTDI "
        "FT232R USB UART serial A50285BI");
    EXPECT_EQ(rig::serial::describe(ports[1]), "/dev/ttyACM0") << "no sysfs entry: no identity";

    // The command shows the same, and --port auto refuses to guess between two.
    const auto r = rigtest::run_tool({"ports", "--root", root_.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("-> /dev/ttyUSB0  0403:6001 FTDI FT232R USB UART serial A50285BI"),
              std::string::npos)
        << r.out;
    try {
        rig::serial::choose_port(ports);
        ADD_FAILURE() << "two candidates, one chosen";
    } catch (const rig::serial::SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("2 serial ports could be the rig"), std::string::npos)
            << e.what();
    }
    fs::remove(root_ / "dev/ttyACM0");
    EXPECT_EQ(rig::serial::choose_port(rig::serial::find_ports(root_.string())), ports[0].path);
    EXPECT_THROW(rig::serial::choose_port({}), rig::serial::SerialError);
}

// The registry of running `rig sim --pty` sessions lives only in a folder nobody else can write or read.
TEST(SimPtyRegistry, UsesOnlyAPrivateFolderOfItsOwn) {
    const fs::path base = fs::temp_directory_path() / ("rig_registry_" + std::to_string(::getpid()));
    fs::create_directories(base);
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool used;
    };
    const Case cases[] = {
        {"created", [](const fs::path&) {}, true},
        {"private",
         [](const fs::path& p) { fs::create_directory(p), fs::permissions(p, fs::perms::owner_all); }, true},
        {"open to others",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
         },
         false},
        {"a link to a private folder",
         [](const fs::path& p) {
             fs::create_directory(p.string() + ".real");
             fs::permissions(p.string() + ".real", fs::perms::owner_all);
             fs::create_directory_symlink(p.string() + ".real", p);
         },
         false},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = base / std::to_string(n++);
        c.make(dir);
        ::setenv("RIG_RUNTIME_DIR", dir.c_str(), 1);
        EXPECT_EQ(rig::serial::sim_pty_registry_dir(), c.used ? dir.string() : std::string()) << c.name;
        rig::serial::PtyEndpoint pty;
        {
            rig::serial::SimPtyRegistration entry(pty.path());
            EXPECT_EQ(entry.file().empty(), !c.used) << c.name;
            const auto running = rig::serial::running_sim_ptys();
            ASSERT_EQ(running.size(), c.used ? 1u : 0u) << c.name;
            if (c.used) {
                EXPECT_EQ(running[0].path, pty.path());
                EXPECT_EQ(running[0].pid, ::getpid());
            }
        }
        EXPECT_TRUE(rig::serial::running_sim_ptys().empty()) << c.name << ": removed with its session";
    }
    ::unsetenv("RIG_RUNTIME_DIR");
    fs::remove_all(base);
}

TEST(PortLock, ASecondOpenerIsRefusedAndTheHolderNamed) {
    rig::serial::PtyEndpoint pty;
    const fs::path locks = fs::temp_directory_path() / ("rig_locks_" + std::to_string(::getpid()));
    fs::create_directories(locks);
    ::setenv("RIG_LOCK_DIR", locks.c_str(), 1);
    {
        rig::serial::SerialPort first(pty.path());
        const auto r = rigtest::run_tool({"monitor", "--port", pty.path(), "--count", "1"},
                                         {"RIG_LOCK_DIR=" + locks.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("is in use by"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << r.err;
    }
    // Closed: the lock is gone and the port opens again; a lock left by a dead process is taken over.
    EXPECT_TRUE(fs::is_empty(locks));
    std::ofstream(locks / ("LCK.." + pty.path().substr(5).replace(3, 1, "_"))) << "  99999999\n";
    EXPECT_NO_THROW(rig::serial::SerialPort again(pty.path()));
    ::unsetenv("RIG_LOCK_DIR");
    fs::remove_all(locks);
}

}  // namespace
