// `rig ports`: the serial ports a rig could be on, with the USB adapter's identity.
#include <cstdio>
#include <string>

#include "host/cli/ports_command.hpp"
#include "host/serial/port_finder.hpp"
#include "host/serial/pty_registry.hpp"
#include "host/terminal/status_line.hpp"

namespace rig::cli {

int run_ports(const std::string& root) {
    const auto ports = rig::serial::find_ports(root);
    const auto sims = rig::serial::running_sim_ptys();
    if (ports.empty() && sims.empty()) {
        rig::terminal::print_fitted(
            stderr,
            "rig ports: no serial port found (looked for /dev/serial/by-id/*, /dev/ttyUSB*, "
            "/dev/ttyACM*): is the USB-serial adapter plugged in? The emulated board's port is the "
            "/dev/pts/N that `rig sim --pty` prints");
        return 1;
    }
    for (const auto& p : ports) rig::terminal::print_fitted(stdout, rig::serial::describe(p));
    for (const auto& s : sims)
        rig::terminal::print_fitted(
            stdout, s.path + "  the emulated board of rig sim --pty (pid " + std::to_string(s.pid) + ")");
    return 0;
}

}  // namespace rig::cli
