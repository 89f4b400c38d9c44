#pragma once
// The firmware image's contract with the board: every symbol the board looks up by name, and why it
// needs it. An image without one of them still runs; the board then goes without what that symbol
// gives, as each entry says. (Symbols that tests and tools read, such as g_Roll or kel_euler, are
// theirs, not the board's.)
#include <cstdint>
#include <optional>

#include "sim/core/cpu.hpp"

namespace rig::elf {
class ElfImage;
}

namespace sim {

struct ImageContract {
    // "Default_Handler": the endless loop that every unused vector leads to. Reaching it stops the run
    // with a sim::Fault naming the exception and the PC, where the chip would spin unseen until the
    // deadline. Without it an unexpected exception spins as on the chip.
    std::optional<std::uint32_t> default_handler;
    // "delay_custom", a function: the I2C bus delay, a busy loop on a stack counter whose run depends
    // only on its argument. It is timed once per argument and skipped afterwards with exactly those
    // cycles, leaving bus_delay_exit (Cpu::add_leaf_skip); without it every delay runs, to the same
    // cycle, only more slowly.
    std::optional<std::uint32_t> bus_delay;
    std::uint32_t bus_delay_size = 0;  // its bytes, from the symbol table (0 when not given)
    // What the delay leaves, whatever its argument: its counter register r3 at 0, the flags of its last
    // test (comparing 0 with 0: Z and C set, N and V clear) and 0 in its counter's slot, the word below
    // the caller's SP. The Cpu checks each timed run against it and skips nothing if it does not fit.
    static Cpu::LeafExit bus_delay_exit() { return {{{Reg::R3, 0}}, 0b0110, {{-4, 0}}}; }
    // "kel_boot_done": a byte the start-up clears and the boot sets once every module is up. boot()
    // and boot_done() watch it; without it boot() throws.
    std::optional<std::uint32_t> boot_flag;

    static ImageContract of(const rig::elf::ElfImage& image);
};

}  // namespace sim
