#pragma once
// The dashboard the web and browser tests serve: loopback on a free port, for the simulation's page
// (its truth and rig controls, tilts inside the end stops) or the monitor's.
#include "host/web/dashboard.hpp"

namespace rigtest {

inline rig::web::DashboardOptions test_dashboard_options(bool simulation) {
    rig::web::DashboardOptions o;
    o.address = {"127.0.0.1", 0};
    o.tool = simulation ? "rig sim" : "rig monitor";
    o.source = "a test feed";
    o.limits.simulation = simulation;
    o.limits.max_tilt_deg = 45;
    return o;
}

}  // namespace rigtest
