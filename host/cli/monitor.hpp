#pragma once
// The monitor's run, for `rig monitor` and for `rig flash --monitor` after a flash: polls the board
// with "$", decodes each telemetry line, shows it (a live line on a terminal, key=value lines into a
// pipe), logs it to a CSV and serves it to the dashboard; knows the board's boot, its ROM bootloader and
// a reset in the middle of the run (host/cli/board_watch.hpp), and with `reconnect` waits for a port
// that went away and carries on.
#include <string>
#include <vector>

#include "common/fields/fields.hpp"

namespace rig::cli {

struct MonitorOptions {
    std::string port = "auto";
    std::string rate = "max";
    unsigned long count = 0;  // 0: until interrupted
    std::string csv;
    double timeout_s = 1.0;
    // The boot holds the ESCs at 0.9 ms for 4 s and drops every "$" until it ends; with some margin.
    double boot_wait_s = 6.0;
    std::string web;  // [HOST:]PORT of the live dashboard
    bool reconnect = false;
};

// The monitor CSV's header: the names of common/fields/fields.hpp, and host_time_s, the earlier name
// of t_s, as a copy of it before the event, which stays last (empty on telemetry rows).
inline constexpr const char* kMonitorCsvColumns[] = {"t_s",       "pitch_deg", "roll_deg",    "yaw_deg",
                                                     "ch2_ticks", "ch4_ticks", "host_time_s", "event"};
inline const std::string kMonitorCsvHeader = rig::fields::csv_header(kMonitorCsvColumns);
// The header of a monitor CSV written before t_s had its name, still read.
inline constexpr const char* kMonitorCsvEarlierHeader =
    "host_time_s,pitch_deg,roll_deg,yaw_deg,ch2_ticks,ch4_ticks,event";

// Runs until --count lines, Ctrl-C, q, or an error; prints the summary. Returns the exit code: 0, 1 when
// no line came (or the board is in its ROM bootloader, or the port failed), 2 for a bad option or an
// output that cannot be written.
int run_monitor(const MonitorOptions& options);

}  // namespace rig::cli
