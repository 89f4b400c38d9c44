#pragma once
// USART (USART1 at 0x40013800 on APB2): byte-level model of the wire with exact frame timing.
//
// Bit time = BRR PCLK2 cycles (BRR holds 16 x USARTDIV), counted in HCLK cycles (HCLK / PCLK2 is a whole
// number). A frame is start + 8 or 9 data bits (M) + the stop bits of CR2; with PCE the last data bit is
// the parity bit.
//
// Transmit: a DR write with UE and TE set starts a frame at once when the shifter is idle (TXE stays
// set, the byte moved to the shift register) or waits in DR (TXE = 0) until the frame in progress ends.
// TC is set when a frame ends with nothing waiting; it is cleared by a read of SR (seeing TC) followed by
// a write of DR, or by writing 0 to it. Setting TE sends an idle frame first, as the chip does.
//
// Receive: the host's frames are queued with their start cycle and complete at their end (10 bit
// times of the host's own rate). The receiver samples each bit in the middle of its own bit time, so a
// host rate that differs from BRR gives wrong data and a framing error (FE) once the stop bit is missed.
// A completed byte sets RXNE and lands in DR; if RXNE is still set, ORE is set and the byte is lost.
// RXNE is cleared by a DR read; ORE, FE, PE (and NE, IDLE, never set here) are cleared by a read of SR
// that saw them followed by a read of DR. A frame that ends while UE or RE is 0 is dropped and counted.
//
// Clock: without its APB2 clock (set_clocked(false)) the port ignores the firmware, reads 0 and raises
// no interrupt; a frame being sent stands still and finishes once the clock is back, and a host frame
// that starts while the clock is off is lost (counted in rx_dropped).
//
// Not modelled (write throws): LIN, smartcard, IrDA, half-duplex and the hardware flow control bits of
// CR2/CR3 and the DMA enables; SBK (send break) of CR1. IDLE and NE are never set.
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "sim/core/clock.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/periph/irq_line.hpp"
#include "sim/periph/register_map.hpp"

namespace sim {

class Usart : public Peripheral {
  public:
    static constexpr std::uint32_t kUsart1Base = 0x40013800, kUsart2Base = 0x40004400,
                                   kUsart3Base = 0x40004800;
    static constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14,
                                   GTPR = 0x18;
    // SR bits
    static constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3,
                                   kIdle = 1u << 4, kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7;
    static constexpr std::uint32_t kSrReset = kTxe | kTc;
    // DR: 9 data bits; BRR: DIV_Mantissa 15:4, DIV_Fraction 3:0
    static constexpr std::uint32_t kDrData = 0x1FFu, kBrrDiv = 0xFFFFu;
    // CR1 bits
    static constexpr std::uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5,
                                   kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9,
                                   kPce = 1u << 10, kM = 1u << 12, kUe = 1u << 13;
    static constexpr std::uint32_t kSbk = 1u << 0, kRwu = 1u << 1, kWake = 1u << 11;
    static constexpr std::uint32_t kCr1Writable = 0x3FFFu;  // bits 13:0
    // CR2 bits: ADD 3:0, LBDL, LBDIE, LBCL, CPHA, CPOL, CLKEN, STOP 13:12, LINEN
    static constexpr std::uint32_t kAdd = 0xFu, kLbdl = 1u << 5, kLbdie = 1u << 6, kLbcl = 1u << 8,
                                   kCpha = 1u << 9, kCpol = 1u << 10, kClken = 1u << 11, kStopShift = 12,
                                   kStop = 3u << kStopShift, kLinen = 1u << 14;
    static constexpr std::uint32_t kCr2Writable =
        kAdd | kLbdl | kLbdie | kLbcl | kCpha | kCpol | kClken | kStop | kLinen;
    // CR3 bits
    static constexpr std::uint32_t kEie = 1u << 0, kIren = 1u << 1, kIrlp = 1u << 2, kHdsel = 1u << 3,
                                   kNack = 1u << 4, kScen = 1u << 5, kDmar = 1u << 6, kDmat = 1u << 7,
                                   kRtse = 1u << 8, kCtse = 1u << 9, kCtsie = 1u << 10;
    static constexpr std::uint32_t kCr3Writable = 0x7FFu;  // bits 10:0
    // GTPR: PSC 7:0, GT 15:8
    static constexpr std::uint32_t kGtprWritable = 0xFFFFu;

    Usart(std::uint32_t base, const Clock& clock);

    std::string_view name() const override;  // USART1/2/3 from the base address
    std::uint32_t base() const override { return base_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    void advance_to(Cycles now) override;
    // The next end of a transmitted frame or of a host frame, whichever comes first.
    Cycles next_event() const override;
    bool skippable_poll(std::uint32_t offset) const override { return offset == SR; }
    void set_clocked(bool on) override;

    // Held in reset through RCC: registers to reset values, the frame being sent and the host frames
    // already started are dropped (host frames that start later are kept).
    void reset() override;

    // HCLK cycles per bit of the receiver/transmitter from BRR and the tree now (0 while BRR is 0).
    Cycles bit_cycles() const;

    // The host's own bit time in HCLK cycles; 0 (default) = the same as the port's bit time at the moment
    // host_send is called.
    void set_host_bit_cycles(Cycles c) { host_bit_cycles_ = c; }
    // Queue an 8N1 frame from the host whose start bit begins at `start`. Frames may not overlap: start
    // must be at or after the end of the previous one (std::logic_error otherwise). Returns the cycle at
    // which its stop bit ends.
    Cycles host_send(std::uint8_t byte, Cycles start);
    // End of the last queued host frame (0 when none was sent): where the next one may start.
    Cycles host_line_free_at() const { return host_free_at_; }

    // A transmitted byte whose stop bit has left the pin at `end`.
    std::function<void(std::uint8_t byte, Cycles end)> on_tx;

    // The USART's interrupt request now (one line for every source), and the output that carries it;
    // the output follows the request after every access, advance and reset.
    bool irq_request() const;
    IrqLine& irq() { return irq_; }

    std::uint32_t sr() const { return sr_; }
    std::uint32_t cr1() const { return cr1_; }
    std::uint32_t brr() const { return brr_; }

    // Counters of host bytes that did not reach DR.
    std::uint64_t rx_dropped() const { return rx_dropped_; }    // receiver off (UE or RE = 0, no clock)
    std::uint64_t rx_overruns() const { return rx_overruns_; }  // ORE: RXNE still set
    std::uint64_t rx_framing_errors() const { return rx_framing_errors_; }

  private:
    // Sets the interrupt output from the state when an operation ends.
    struct IrqUpdate {
        Usart& usart;
        ~IrqUpdate() { usart.irq_.set(usart.irq_request()); }
    };
    struct HostFrame {
        std::uint8_t byte;
        Cycles start, end, bit;
    };
    Cycles frame_cycles() const;
    void catch_up(Cycles now);
    void start_shift(Cycles at, bool idle_frame, std::uint16_t data);
    void tx_frame_end(Cycles at);
    void rx_complete(const HostFrame& f);
    std::uint32_t data_mask() const;

    // Register hooks (register_map.hpp).
    std::uint32_t read_sr(std::uint32_t offset);
    std::uint32_t read_dr(std::uint32_t offset);
    void write_sr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_dr(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    void write_cr1(std::uint32_t offset, std::uint32_t value, std::uint32_t old);
    using Registers = RegisterMap<Usart, 7, 0x1C>;
    static const Registers registers_;

    std::uint32_t base_;
    const Clock& clock_;
    Cycles last_ = 0;

    std::uint32_t sr_ = kSrReset, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint16_t rdr_ = 0;
    std::uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    bool shifting_ = false, shifting_idle_ = false;
    std::uint16_t shift_data_ = 0;
    Cycles shift_end_ = kNever;
    Cycles clock_off_at_ = 0;        // when the clock last stopped
    bool tc_seen_ = false;           // SR read saw TC = 1 (a DR write now clears it)
    std::uint32_t errors_seen_ = 0;  // error flags an SR read saw (a DR read now clears them)

    Cycles host_bit_cycles_ = 0;
    Cycles host_free_at_ = 0;
    std::deque<HostFrame> rx_queue_;
    std::uint64_t rx_dropped_ = 0, rx_overruns_ = 0, rx_framing_errors_ = 0;
    IrqLine irq_;
};

}  // namespace sim
