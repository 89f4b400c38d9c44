#pragma once
// The shape of every memory-mapped peripheral model: a register file with read and write at an offset
// from the block's base, and a way to bring its time-dependent state up to the present.
//
// Rules every model keeps:
//  - read()/write() act at the clock's present time (Clock::now()); the model catches up its own state
//    to that time first (advance_to).
//  - side effects (flags cleared by a read sequence, reset, a byte starting to shift) live in the
//    access path.
//  - an offset or access size the model does not implement throws UnmodelledRegister naming it.
//  - reset() puts the registers and the model's own state to their values after a system reset (or
//    after the block was held in reset through RCC); a block that a system reset leaves alone keeps
//    the default.
//  - next_event() is the next cycle at which the model's state changes by itself in a way the CPU could
//    see (a flag set, an interrupt request raised); the board never lets the CPU run past it unseen.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/core/bitband.hpp"
#include "sim/core/clock.hpp"

namespace sim {

class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual std::string_view name() const = 0;
    virtual std::uint32_t base() const = 0;
    virtual std::uint32_t span() const { return 0x400; }

    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // A bit-band alias access of one bit of the word register at `offset`: on the chip the bus reads
    // the whole register (and, for a store, writes it back with the bit changed). A model may answer
    // the one bit without working out the others, as long as the side effects are those of the
    // whole-register access.
    virtual std::uint32_t read_bit(std::uint32_t offset, unsigned bit) {
        return bit_of(read(offset, 4), bit);
    }
    virtual void write_bit(std::uint32_t offset, unsigned bit, std::uint64_t stored) {
        write(offset, 4, with_bit(read(offset, 4), bit, stored));
    }
    virtual void reset() {}

    virtual void advance_to(Cycles /*now*/) {}
    virtual Cycles next_event() const { return kNever; }

    // The block's bus clock, from RCC's enable bit (and its reset bit: a block held in reset has none
    // either). Unclocked, a block ignores writes, reads 0, raises no interrupt and stands still in time,
    // keeping its state for when the clock comes back. A model with time of its own overrides this to
    // catch up to the present first; it calls the base to set the flag.
    virtual void set_clocked(bool on) { clocked_ = on; }
    bool clocked() const { return clocked_; }
    // Register accesses the block ignored for want of its clock (on the chip: a firmware bug).
    std::uint64_t unclocked_accesses() const { return unclocked_accesses_; }

    // True when `offset` is a status register whose repeated polling the board may skip forward to the
    // model's next event (for example USART SR while a frame shifts out, SysTick CTRL while it counts).
    virtual bool skippable_poll(std::uint32_t /*offset*/) const { return false; }

  protected:
    void count_unclocked_access() { ++unclocked_accesses_; }

  private:
    template <class, std::size_t, std::uint32_t>
    friend class RegisterMap;  // gates the accesses of the models it serves
    bool clocked_ = true;      // a model on its own (unit tests) runs; the board gates it from RCC
    std::uint64_t unclocked_accesses_ = 0;
};

}  // namespace sim
