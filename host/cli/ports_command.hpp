#pragma once
// `rig ports`: the serial ports a rig could be on, with the USB adapter's identity.
#include <string>

namespace rig::cli {

// Lists them under `root` ("" for /); returns 1 when there is none (saying where it looked), else 0.
int run_ports(const std::string& root);

}  // namespace rig::cli
