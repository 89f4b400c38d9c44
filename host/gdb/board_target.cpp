#include "host/gdb/board_target.hpp"

#include <algorithm>
#include <cstdio>

#include "host/gdb/target_xml.hpp"

namespace rig::gdb {

namespace {

// The board's register for each number of the target description.
constexpr sim::Reg kRegOfRegnum[kRegisterCount] = {
    sim::Reg::R0,  sim::Reg::R1,      sim::Reg::R2,      sim::Reg::R3,        sim::Reg::R4,     sim::Reg::R5,
    sim::Reg::R6,  sim::Reg::R7,      sim::Reg::R8,      sim::Reg::R9,        sim::Reg::R10,    sim::Reg::R11,
    sim::Reg::R12, sim::Reg::SP,      sim::Reg::LR,      sim::Reg::PC,        sim::Reg::XPSR,   sim::Reg::MSP,
    sim::Reg::PSP, sim::Reg::PRIMASK, sim::Reg::BASEPRI, sim::Reg::FAULTMASK, sim::Reg::CONTROL};

sim::WatchAccess access_of(WatchKind k) {
    switch (k) {
        case WatchKind::Write:
            return sim::WatchAccess::Write;
        case WatchKind::Read:
            return sim::WatchAccess::Read;
        case WatchKind::Access:
            break;
    }
    return sim::WatchAccess::Any;
}

constexpr const char* kMonitorHelp =
    "monitor commands of the emulated board:\n"
    "  reset             system reset with BOOT0 low; the core halts at the reset vector\n"
    "  reset bootloader  system reset with BOOT0 high: the chip boots into its ROM bootloader\n"
    "  help              this text\n"
    "After a reset, 'maintenance flush register-cache' (flushregs) shows the new registers.\n";

}  // namespace

std::uint32_t BoardTarget::read_register(unsigned regnum) {
    return board_.cpu().debug_reg(kRegOfRegnum[regnum]);
}

void BoardTarget::write_register(unsigned regnum, std::uint32_t value) {
    board_.cpu().set_debug_reg(kRegOfRegnum[regnum], value);
}

bool BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    return board_.cpu().debug_read(address, out);
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
    return board_.cpu().debug_write(address, data);
}

bool BoardTarget::insert_breakpoint(std::uint32_t address) {
    if (!sim::Cpu::runnable(address | 1u)) return false;
    board_.cpu().add_breakpoint(address);
    return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address) {
    board_.cpu().remove_breakpoint(address);
    return true;  // gdb removes what it inserted; one it never inserted is gone already
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    // Inserting one that is there already is no change (gdb may repeat a Z packet); past the limit a
    // watchpoint is refused, as a comparator-bound probe refuses it.
    for (const Watch& w : watches_)
        if (w.kind == kind && w.address == address && w.length == length) return true;
    if (watches_.size() >= kMaxWatchpoints) return false;
    if (!board_.cpu().add_watchpoint(address, length, access_of(kind))) return false;
    watches_.push_back({kind, address, length});
    return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    std::erase_if(watches_, [&](const Watch& w) {
        return w.kind == kind && w.address == address && w.length == length;
    });
    board_.cpu().remove_watchpoint(address, length, access_of(kind));
    return true;
}

void BoardTarget::clear_debug_points() {
    board_.cpu().clear_debug_points();
    watches_.clear();
}

std::optional<std::string> BoardTarget::monitor(std::string_view command) {
    while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
    char text[200];
    if (command == "reset") {
        board_.reset();
        std::snprintf(text, sizeof text,
                      "reset at %.6f s of virtual time: the core is at the reset vector, PC 0x%08X; "
                      "'continue' runs the image from there\n",
                      board_.seconds(), board_.cpu().pc());
        return text;
    }
    if (command == "reset bootloader") {
        board_.reset_into_bootloader();
        std::snprintf(text, sizeof text,
                      "reset with BOOT0 high at %.6f s: the ROM bootloader owns USART1's line once the core "
                      "runs ('continue')\n",
                      board_.seconds());
        return text;
    }
    if (command == "help" || command.empty()) return std::string(kMonitorHelp);
    return std::nullopt;
}

StopInfo BoardTarget::stop_info(const sim::DebugStop& why, bool gdb_waits) const {
    StopInfo s;
    using K = sim::DebugStop::Kind;
    switch (why.kind) {
        case K::Breakpoint:
            s.breakpoint = true;
            break;
        case K::Step:
            break;
        case K::Watchpoint: {
            // An access watchpoint is reported as such; otherwise by what the access was.
            s.watch = why.access == sim::WatchAccess::Write ? WatchKind::Write : WatchKind::Read;
            for (const auto& w : watches_)
                if (w.kind == WatchKind::Access && why.address - w.address < w.length)
                    s.watch = WatchKind::Access;
            s.watch_address = why.address;
            break;
        }
        case K::Interrupt:
            // Ctrl-C while gdb waits; a plain halt when gdb has just attached.
            s.signal = gdb_waits ? StopInfo::kSigInt : StopInfo::kSigTrap;
            break;
        case K::Fault:
            s.signal = StopInfo::kSigSegv;
            s.message = "rig sim: " + why.fault;
            break;
    }
    return s;
}

}  // namespace rig::gdb
