#pragma once
// The core's debug view, as a debug probe sees a Cortex-M3: breakpoints, data watchpoints, single
// steps, and why the core halted.
#include <cstdint>
#include <string>
#include <utility>

namespace sim {

enum class WatchAccess : std::uint8_t { Write = 1, Read = 2, Any = 3 };

// Whether a watch on `watched` accesses sees an access of `kind` (Any sees both).
constexpr bool includes(WatchAccess watched, WatchAccess kind) {
    return (static_cast<unsigned>(watched) & static_cast<unsigned>(kind)) != 0;
}

struct DebugStop {
    enum class Kind : std::uint8_t {
        Breakpoint,  // the core reached a breakpoint address; that instruction has not run
        Step,        // one instruction ran
        Watchpoint,  // a watched address was accessed (the core halts at the end of the accessing block,
                     // as the DWT's watchpoints on the chip halt a few instructions late)
        Interrupt,   // the debugger asked for a halt
        Fault,       // the run stopped with a sim::Fault (`fault` says what)
    };
    DebugStop() = default;
    explicit DebugStop(Kind k, std::uint32_t at = 0, WatchAccess how = WatchAccess::Any, std::string why = {})
        : kind(k), address(at), access(how), fault(std::move(why)) {}

    Kind kind = Kind::Interrupt;
    std::uint32_t address = 0;              // Breakpoint: its address; Watchpoint: the address accessed
    WatchAccess access = WatchAccess::Any;  // Watchpoint: what the access was
    std::string fault;
};

}  // namespace sim
