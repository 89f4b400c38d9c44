#pragma once
// `rig flash`: sends ">" so the firmware hands the chip to its ROM serial bootloader, then lets Debian's
// stm32flash write, verify and start the image over the same port; with `monitor`, the monitor's run on
// the same port after it.
#include <string>

#include "host/cli/monitor.hpp"

namespace rig::cli {

struct FlashOptions {
    std::string port = "auto";
    std::string file;
    unsigned baud = 115200;
    std::string stm32flash;
    std::string parity;  // "even", "none", or empty: even, none on a pseudo-terminal
    double timeout_s = 2.0;
    bool monitor = false;  // after the flash, monitor the new image on the same port
    MonitorOptions monitor_options;
};

// Returns the exit code: 0 when written, verified and started (and, with `monitor`, the monitor's).
int run_flash(FlashOptions options);

}  // namespace rig::cli
