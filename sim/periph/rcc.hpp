#pragma once
// Reset and clock control (RCC, 0x40021000) and the flash interface (0x40022000).
//
// The ready flags follow their enables at once (HSE never becomes ready when set_hse_fails(true)); the
// PLL locks only while its input is ready; the system clock switch (SWS) follows SW only to a source that
// is ready. Every change of the resulting frequencies is handed to Clock::set_tree at the cycle of the
// write, so that every other model times itself from the new tree.
#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/periph/register_map.hpp"

namespace sim {

class Rcc : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40021000;
    // Register offsets.
    static constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                                   AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
    static constexpr double kHsiHz = 8e6;
    static constexpr double kHseHz = 8e6;  // the board's crystal

    explicit Rcc(Clock& clock);

    std::string_view name() const override { return "RCC"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // Registers to their reset values; the tree goes back to 8 MHz HSI (set at clock.now()).
    void reset() override;

    // The crystal never starts: HSERDY stays 0, so the PLL on HSE never locks.
    void set_hse_fails(bool fails);

    bool ahb_enabled(unsigned bit) const { return (ahbenr_ >> bit) & 1u; }
    bool apb2_enabled(unsigned bit) const { return (apb2enr_ >> bit) & 1u; }
    bool apb1_enabled(unsigned bit) const { return (apb1enr_ >> bit) & 1u; }
    bool apb2_in_reset(unsigned bit) const { return (apb2rstr_ >> bit) & 1u; }
    bool apb1_in_reset(unsigned bit) const { return (apb1rstr_ >> bit) & 1u; }

    // The tree as computed from the registers now (also what was last given to the clock).
    const ClockTree& tree() const { return tree_; }

    // Called for every bit of APB2RSTR / APB1RSTR that changes: held = true when the bit went to 1 (the
    // peripheral is held in reset), false when it is released. The board resets USART1 on bit 14.
    std::function<void(unsigned bit, bool held)> on_apb2_reset;
    std::function<void(unsigned bit, bool held)> on_apb1_reset;
    // Called after every write of an enable or reset register (AHBENR, APB2ENR, APB1ENR, APB2RSTR,
    // APB1RSTR): the peripherals' clocks may have changed.
    std::function<void()> on_clock_gates;

    // Bit numbers (not masks) of the peripherals on this board, in APB2ENR/APB2RSTR and APB1ENR/APB1RSTR.
    static constexpr unsigned kIopaEnBit = 2, kIopbEnBit = 3, kIopcEnBit = 4, kIopdEnBit = 5,
                              kUsart1EnBit = 14, kUsart1RstBit = 14, kTim3EnBit = 1, kTim3RstBit = 1;

  private:
    void update();  // ready flags, switch status, tree
    ClockTree compute_tree() const;

    // Register hooks (register_map.hpp).
    void write_clock_config(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_reset(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_enable(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_csr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    using Registers = RegisterMap<Rcc, 10, 0x28>;
    static const Registers registers_;

    Clock& clock_;
    bool hse_fails_ = false;
    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                  apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    ClockTree tree_{};
};

// Flash interface registers. Only ACR is modelled as a register with meaning: its wait states (LATENCY)
// and prefetch enable (PRFTBE) set the core's fetch timing (sim/core/block_timing.hpp), passed on through
// on_acr_change; SR, CR, OBR and WRPR read their reset values, and writes to the programming registers
// (KEYR, OPTKEYR, SR, CR, AR) throw: flash programming is not modelled.
class FlashInterface : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40022000;
    static constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14,
                                   OBR = 0x1C, WRPR = 0x20;
    // ACR: LATENCY 2:0 (wait states), HLFCYA, PRFTBE, PRFTBS (status)
    static constexpr std::uint32_t kLatency = 7u, kHlfcya = 1u << 3, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
    static constexpr std::uint32_t kAcrReset = kPrftbe | kPrftbs;
    static constexpr std::uint32_t kCrLock = 1u << 7;  // CR: LOCK, set from reset
    // No read protection, no write protection, option bytes erased.
    static constexpr std::uint32_t kObrReset = 0x03FFFFFCu, kWrprReset = 0xFFFFFFFFu;

    explicit FlashInterface(Clock& clock);  // no timing of its own; the clock is not kept

    std::string_view name() const override { return "FLASH"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    unsigned latency() const { return acr_ & kLatency; }             // wait states
    bool prefetch_enabled() const { return (acr_ & kPrftbe) != 0; }  // PRFTBS mirrors it

    // Called after every write of ACR and after reset (the board hands the settings to the core).
    std::function<void()> on_acr_change;

  private:
    std::uint32_t acr_ = kAcrReset;
};

}  // namespace sim
