// `rig flash`: sends ">" so the firmware hands the chip to its ROM serial bootloader, then lets Debian's
// stm32flash write, verify and start the image over the same port.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/telemetry/line_decoder.hpp"
#include "host/cli/flash_command.hpp"
#include "host/cli/flash_image.hpp"
#include "host/cli/monitor.hpp"
#include "host/serial/board_probe.hpp"
#include "host/serial/port_finder.hpp"
#include "host/serial/serial_port.hpp"

extern char** environ;

namespace rig::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Rates the ROM bootloader's autobaud accepts on this part.
constexpr unsigned kBootloaderRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Removes the converted image when flashing is over.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

bool write_temp_bin(const std::vector<std::uint8_t>& bytes, TempFile& out) {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/rig-flash-XXXXXX.bin";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return false;
    out.path = name.data();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

enum class Handoff { Announced, AlreadyInRom, NoAnswer };

// Sends ">" and waits for the firmware's announcement; the ROM bootloader owns the line right after it.
// Without one, a board whose ROM bootloader answers the sync byte is already where stm32flash needs it.
Handoff enter_bootloader(const FlashOptions& opt, std::string& why) {
    try {
        rig::serial::SerialPort port(opt.port);
        port.discard_input();
        port.write(std::string_view(">"));
        rig::telemetry::LineDecoder decoder;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(opt.timeout_s));
        std::uint8_t buf[256];
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const std::size_t n = port.read(buf, std::max(left, std::chrono::milliseconds(1)));
            for (auto& ev : decoder.feed(std::span(buf, n), 0.0))
                if (std::holds_alternative<rig::telemetry::BootloaderBanner>(ev)) return Handoff::Announced;
        }
        if (rig::serial::rom_bootloader_answers(port)) return Handoff::AlreadyInRom;
        char msg[320];
        std::snprintf(
            msg, sizeof msg,
            "the board did not answer '>' with \"Running bootloader...\" within %g s on %s, nor the ROM "
            "bootloader's sync byte 0x7F: check the wiring and the power; a blank board: hold BOOT0 high "
            "during a reset, then run rig flash again",
            opt.timeout_s, opt.port.c_str());
        why = msg;
        return Handoff::NoAnswer;
    } catch (const rig::serial::SerialError& e) {
        why = e.what();
        return Handoff::NoAnswer;
    }
}

int run_stm32flash(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string shown;
    for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
    std::printf("rig flash: running %s\n", shown.c_str());
    std::fflush(stdout);
    pid_t pid = 0;
    // Ctrl-C reaches stm32flash from the terminal; we wait for it to finish (and clean up after it) instead
    // of dying first. The child gets the default actions back.
    struct sigaction ignore {
    }, old_int{}, old_term{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGTERM, &ignore, &old_term);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // Its stdin, stdout and stderr are ours: the progress goes straight through.
    const int err = ::posix_spawn(&pid, args[0].c_str(), nullptr, &attr, argv.data(), ::environ);
    posix_spawnattr_destroy(&attr);
    struct Restore {
        struct sigaction i, t;
        ~Restore() {
            ::sigaction(SIGINT, &i, nullptr);
            ::sigaction(SIGTERM, &t, nullptr);
        }
    } restore{old_int, old_term};
    if (err != 0) {
        std::fprintf(stderr, "rig flash: cannot start %s: %s\n", args[0].c_str(), std::strerror(err));
        return 127;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "rig flash: lost track of stm32flash: %s\n", std::strerror(errno));
            return 1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "rig flash: stm32flash was killed by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

}  // namespace

int run_flash(FlashOptions opt) {
    // 1. The image, before anything touches the board.
    rig::flash::Image image;
    try {
        image = rig::flash::load_image(opt.file);
    } catch (const rig::flash::ImageError& e) {
        std::fprintf(stderr, "rig flash: %s\n", e.what());
        return 2;
    }
    std::printf("rig flash: %s: %s\n", opt.file.c_str(), image.summary.c_str());

    bool baud_ok = false;
    for (unsigned r : kBootloaderRates) baud_ok = baud_ok || r == opt.baud;
    if (!baud_ok) {
        std::fprintf(
            stderr,
            "rig flash: --baud %u is not a rate the ROM bootloader takes: use 1200, 2400, 4800, 9600, "
            "19200, 38400, 57600 or 115200\n",
            opt.baud);
        return 2;
    }

    // 2. The tool that speaks the ROM's protocol.
    std::string tool;
    if (!opt.stm32flash.empty()) {
        if (::access(opt.stm32flash.c_str(), X_OK) != 0) {
            std::fprintf(
                stderr,
                "rig flash: stm32flash not found at %s (%s); install it with: apt-get install stm32flash\n",
                opt.stm32flash.c_str(), std::strerror(errno));
            return 2;
        }
        tool = opt.stm32flash;
    } else if (auto found = find_on_path("stm32flash")) {
        tool = *found;
    } else {
        std::fprintf(stderr,
                     "rig flash: stm32flash is not installed (not found on PATH); install it with: "
                     "apt-get install stm32flash\n");
        return 2;
    }

    // 3. The port: a terminal, and which frame format stm32flash gets on it.
    if (opt.port == "auto") {
        try {
            opt.port = rig::serial::choose_port(rig::serial::find_ports());
        } catch (const rig::serial::SerialError& e) {
            std::fprintf(stderr, "rig flash: %s\n", e.what());
            return 2;
        }
        std::printf("rig flash: --port auto: %s\n", opt.port.c_str());
    }
    struct stat st {};
    if (::stat(opt.port.c_str(), &st) != 0) {
        std::fprintf(stderr, "rig flash: cannot open serial port %s: %s\n", opt.port.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const bool pty = rig::serial::is_pseudo_terminal(opt.port);
    std::string parity = opt.parity;
    if (parity.empty()) {
        parity = pty ? "none" : "even";
        if (pty)
            std::printf(
                "rig flash: %s is a pseudo-terminal: stm32flash gets -m 8n1, because a Linux pty cannot "
                "take the ROM's 8E1 (stm32flash 0.7 stops with \"Failed to set terminal flags\")\n",
                opt.port.c_str());
    }

    TempFile converted;
    std::string to_write = opt.file;
    if (image.format != rig::flash::ImageFormat::RawBinary) {
        if (!write_temp_bin(image.bytes, converted)) {
            std::fprintf(stderr, "rig flash: cannot write the converted image to a temporary file: %s\n",
                         std::strerror(errno));
            return 2;
        }
        to_write = converted.path;
        std::printf("rig flash: converted to the raw flash image %s\n", to_write.c_str());
    }

    // 4. ">" hands the chip to its ROM bootloader; our port must be closed before stm32flash opens it.
    std::string why;
    std::printf("rig flash: sending '>' on %s\n", opt.port.c_str());
    std::fflush(stdout);
    const Handoff handoff = enter_bootloader(opt, why);
    if (handoff == Handoff::NoAnswer) {
        std::fprintf(stderr, "rig flash: %s\n", why.c_str());
        return 3;
    }
    std::printf(
        handoff == Handoff::Announced
            ? "rig flash: the board answered \"Running bootloader...\"\n"
            : "rig flash: the board is already in its ROM bootloader (it answered 0x7F): going ahead\n");

    // 5. Write, verify, start at the flash base. stm32flash's exit code is ours.
    std::vector<std::string> args = {tool, "-b", std::to_string(opt.baud)};
    if (parity == "none") {
        args.push_back("-m");
        args.push_back("8n1");
    }
    for (const char* a : {"-w"}) args.push_back(a);
    args.push_back(to_write);
    for (const char* a : {"-v", "-g", "0x08000000"}) args.push_back(a);
    args.push_back(opt.port);
    const int rc = run_stm32flash(args);
    if (rc != 0) {
        std::fprintf(stderr, "rig flash: stm32flash failed with exit code %d\n", rc);
        return rc;
    }
    std::printf("rig flash: done: written, verified and started at 0x08000000\n");
    if (!opt.monitor) return 0;
    // 6. The image boots (its ESCs arm for about 4 s): the monitor waits that out as at any start.
    std::printf("rig flash: monitoring %s\n", opt.port.c_str());
    std::fflush(stdout);
    MonitorOptions mon = opt.monitor_options;
    mon.port = opt.port;
    return run_monitor(mon);
}

}  // namespace rig::cli
