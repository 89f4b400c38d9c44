#pragma once
// The emulated board as gdb's target: the core's registers and memory through the Cpu's debug access,
// breakpoints and watchpoints on the Cpu, and the board's resets as `monitor` commands.
#include <vector>

#include "host/gdb/debug_target.hpp"
#include "sim/board/board.hpp"

namespace rig::gdb {

class BoardTarget : public DebugTarget {
  public:
    // Distinct watchpoints held at once: each costs the emulated core a memory hook.
    static constexpr std::size_t kMaxWatchpoints = 64;

    explicit BoardTarget(sim::Board& board) : board_(board) {}

    std::uint32_t read_register(unsigned regnum) override;
    void write_register(unsigned regnum, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
    bool insert_breakpoint(std::uint32_t address) override;
    bool remove_breakpoint(std::uint32_t address) override;
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    void clear_debug_points() override;
    std::optional<std::string> monitor(std::string_view command) override;

    // How gdb is told of a halt of the core; `gdb_waits` when it asked the core to run.
    StopInfo stop_info(const sim::DebugStop& why, bool gdb_waits) const;

  private:
    struct Watch {
        WatchKind kind;
        std::uint32_t address, length;
    };
    sim::Board& board_;
    std::vector<Watch> watches_;
};

}  // namespace rig::gdb
