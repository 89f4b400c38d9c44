/*
 * Steps a serial port through time by handling frame ends in cycle order. Register accesses, clock
 * changes, reset and explicit advances first run catch_up, which finishes the transmitted and host
 * frames due by then, so a change applies from the present cycle on. A DR write feeds the shifter
 * or waits in tdr_, and host_send fills a queue that rx_complete decodes frame by frame. SR flags
 * link both paths to the interrupt output, which is refreshed as these operations end.
 */
#include "sim/periph/usart.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "sim/periph/access.hpp"

namespace sim {

using periph_detail::kHalf;
using periph_detail::kWord;

namespace {
// RXNE is left out because a DR read clears it without a preceding SR read.
constexpr std::uint32_t kErrorFlags = Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kIdle;
}

Usart::Usart(std::uint32_t base, const Clock& clock) : base_(base), clock_(clock) {
    // host_send refuses frames that start before last_, so a port built at a later cycle cannot be
    // handed frames from the past.
    last_ = clock.now();
}

std::string_view Usart::name() const {
    switch (base_) {
        case kUsart1Base:
            return "USART1";
        case kUsart2Base:
            return "USART2";
        case kUsart3Base:
            return "USART3";
    }
    return "USART";
}

void Usart::reset() {
    // Declared first so that its destructor runs last and sees the final state.
    const IrqUpdate update{*this};
    // Frames that ended before the reset are still delivered, under the old register values.
    catch_up(clock_.now());
    registers_.reset(*this);
    rdr_ = tdr_ = 0;
    tdr_full_ = false;
    shifting_ = shifting_idle_ = false;
    shift_end_ = kNever;
    tc_seen_ = false;
    errors_seen_ = 0;
    const Cycles now = clock_.now();
    // A frame starting exactly now is kept. host_free_at_ is left alone, so the host's line stays
    // taken until the end of its last frame even if that frame is dropped here.
    std::erase_if(rx_queue_, [now](const HostFrame& f) { return f.start < now; });
}

Cycles Usart::bit_cycles() const {
    const ClockTree& t = clock_.tree();
    // Rounding removes floating-point error from the whole-number ratio. With BRR = 625 and HCLK
    // at twice PCLK2, a bit lasts 1250 cycles.
    const auto ratio = static_cast<Cycles>(std::llround(t.hclk_hz / t.pclk2_hz));
    return static_cast<Cycles>(brr_) * std::max<Cycles>(ratio, 1);
}

Cycles Usart::frame_cycles() const {
    // In half bits: start, data bits, and 1, 0.5, 2 or 1.5 stop bits.
    static constexpr unsigned stop_halves[4] = {2, 1, 4, 3};
    // 8 data bits and 1 stop bit give 2 * 9 + 2 = 20 halves, or 10 bit times; 9 data bits and 1.5
    // stop bits give 23 halves, or 11.5.
    const unsigned halves = 2 * (1 + ((cr1_ & kM) ? 9 : 8)) + stop_halves[(cr2_ & kStop) >> kStopShift];
    return bit_cycles() * halves / 2;
}

std::uint32_t Usart::data_mask() const {
    // Parity takes the place of the top data bit: M = 0 with PCE leaves 7 bits, mask 0x7F.
    const unsigned bits = ((cr1_ & kM) ? 9 : 8) - ((cr1_ & kPce) ? 1 : 0);
    return (1u << bits) - 1;
}

bool Usart::irq_request() const {
    if (!clocked()) return false;
    // An overrun shares the RXNE enable, so it can keep the request up after RXNE has been
    // cleared.
    return ((cr1_ & kRxneie) && (sr_ & (kRxne | kOre))) || ((cr1_ & kTxeie) && (sr_ & kTxe)) ||
           ((cr1_ & kTcie) && (sr_ & kTc)) || ((cr1_ & kPeie) && (sr_ & kPe)) ||
           ((cr1_ & kIdleie) && (sr_ & kIdle));
}

// The end is fixed here from the current settings; later writes to BRR, CR1 or CR2 do not alter a
// frame already under way.
void Usart::start_shift(Cycles at, bool idle_frame, std::uint16_t data) {
    shifting_ = true;
    shifting_idle_ = idle_frame;
    shift_data_ = data;
    const Cycles f = frame_cycles();
    shift_end_ = f == 0 ? kNever : at + f;  // no baud clock with BRR = 0: the frame never ends
}

void Usart::tx_frame_end(Cycles at) {
    shifting_ = false;
    shift_end_ = kNever;
    if (!shifting_idle_ && on_tx) on_tx(static_cast<std::uint8_t>(shift_data_ & data_mask()), at);
    // The waiting byte starts at the exact end of the previous frame, leaving no gap. If the
    // transmitter was switched off meanwhile, the byte stays in tdr_ and TC is set.
    if (tdr_full_ && (cr1_ & kUe) && (cr1_ & kTe)) {
        tdr_full_ = false;
        sr_ |= kTxe;
        start_shift(at, false, tdr_);
    } else {
        sr_ |= kTc;
    }
}

// The enables, word length and baud rate are those in force when the host frame ends, not when it
// started.
void Usart::rx_complete(const HostFrame& f) {
    const Cycles rx_bit = bit_cycles();
    if (!(cr1_ & kUe) || !(cr1_ & kRe) || rx_bit == 0) {
        ++rx_dropped_;
        return;
    }
    // The host's line: start bit, 8 data bits LSB first, stop bit, then idle high.
    auto line = [&f](Cycles t) -> unsigned {
        const Cycles idx = (t - f.start) / f.bit;
        if (idx == 0) return 0;
        if (idx <= 8) return (f.byte >> (idx - 1)) & 1u;
        return 1;
    };
    // The receiver samples the middle of each of its own bit times.
    const unsigned nbits = (cr1_ & kM) ? 9 : 8;
    std::uint32_t data = 0;
    // Sampling starts 1.5 receiver bits after the start edge. With a receiver bit of 90 cycles and
    // a host bit of 100, the stop sample falls at 855, still inside data bit 7, so FE is set if
    // that bit is 0.
    for (unsigned i = 0; i < nbits; ++i) data |= line(f.start + (i + 1) * rx_bit + rx_bit / 2) << i;
    const bool stop_ok = line(f.start + (nbits + 1) * rx_bit + rx_bit / 2) != 0;

    std::uint32_t flags = 0;
    if (!stop_ok) {
        flags |= kFe;
        ++rx_framing_errors_;
    }
    if (cr1_ & kPce) {
        const bool odd_ones = std::popcount(data) & 1;
        // The count includes the parity bit: PS = 0 expects an even number of ones, PS = 1 an odd
        // number. Data 0x03 has two ones, so it passes with PS = 0 and sets PE with PS = 1.
        if (odd_ones != static_cast<bool>(cr1_ & kPs)) flags |= kPe;
    }
    // On an overrun the lost frame's FE and PE are discarded too, though its framing error has
    // already been counted.
    if (sr_ & kRxne) {
        // The byte in the shift register is lost; DR keeps the unread one.
        sr_ |= kOre;
        ++rx_overruns_;
        return;
    }
    rdr_ = static_cast<std::uint16_t>(data);
    sr_ |= kRxne | flags;
}

void Usart::advance_to(Cycles now) {
    const IrqUpdate update{*this};
    catch_up(now);
}

void Usart::set_clocked(bool on) {
    // A repeated "off" must not move clock_off_at_, or part of the pause would be lost.
    if (on == clocked()) return;
    const IrqUpdate update{*this};
    const Cycles now = clock_.now();
    catch_up(now);
    if (!on) {
        clock_off_at_ = now;
    } else {
        // A frame due at 1000 with the clock off from 400 to 900 now ends at 1500.
        if (shifting_ && shift_end_ != kNever) shift_end_ += now - clock_off_at_;
        // The receiver missed the start bits sent while it had no clock.
        rx_dropped_ += std::erase_if(rx_queue_, [now](const HostFrame& f) { return f.start < now; });
    }
    // Comes last because catch_up needs the old clock state, while the interrupt update on return
    // needs the new one.
    Peripheral::set_clocked(on);
}

void Usart::catch_up(Cycles now) {
    if (!clocked()) {
        last_ = std::max(last_, now);
        return;
    }
    while (true) {
        // Recomputed on each pass, since ending one frame may start another that also ends by
        // `now`.
        const Cycles tx = shifting_ ? shift_end_ : kNever;
        const Cycles rx = rx_queue_.empty() ? kNever : rx_queue_.front().end;
        const Cycles t = std::min(tx, rx);
        if (t == kNever || t > now) break;
        // On a tie the transmit side goes first.
        if (tx <= rx) {
            tx_frame_end(tx);
        } else {
            // Copied because pop_front destroys the queue's element.
            const HostFrame f = rx_queue_.front();
            rx_queue_.pop_front();
            rx_complete(f);
        }
    }
    last_ = std::max(last_, now);
}

Cycles Usart::next_event() const {
    if (!clocked()) return kNever;
    const Cycles tx = shifting_ ? shift_end_ : kNever;
    const Cycles rx = rx_queue_.empty() ? kNever : rx_queue_.front().end;
    return std::min(tx, rx);
}

Cycles Usart::host_send(std::uint8_t byte, Cycles start) {
    const Cycles bit = host_bit_cycles_ ? host_bit_cycles_ : bit_cycles();
    if (bit == 0)
        throw std::logic_error("host_send: the line has no bit time (BRR is 0 and no host rate set)");
    if (start < host_free_at_) throw std::logic_error("host_send: frame overlaps the previous host frame");
    if (start < last_) throw std::logic_error("host_send: frame starts before the port's present time");
    const Cycles end = start + 10 * bit;
    // The overlap check keeps the queue sorted by start and end, so catch_up need only look at the
    // front. The bit time is stored with the frame, so a later BRR write does not change it.
    rx_queue_.push_back({byte, start, end, bit});
    host_free_at_ = end;
    return end;
}

// SR, the data register, BRR, CR1..CR3 and GTPR as the reference manual lays them out; all take
// half-word or word accesses.
const Usart::Registers Usart::registers_{
    kHalf | kWord,
    {{
        {.offset = SR,
         .reset = kSrReset,
         .field = &Usart::sr_,
         .read = &Usart::read_sr,
         .write = &Usart::write_sr},
        {.offset = DR, .read = &Usart::read_dr, .write = &Usart::write_dr},
        {.offset = BRR, .writable = kBrrDiv, .field = &Usart::brr_},
        {.offset = CR1,
         .writable = kCr1Writable,
         .modelled = kCr1Writable & ~(kSbk | kRwu),
         .field = &Usart::cr1_,
         .write = &Usart::write_cr1,
         .unmodelled_what = "send break and receiver mute not modelled"},
        {.offset = CR2,
         .writable = kCr2Writable,
         .modelled = kCr2Writable & ~(kLinen | kClken),
         .field = &Usart::cr2_,
         .unmodelled_what = "LIN and synchronous mode not modelled"},
        {.offset = CR3,
         .writable = kCr3Writable,
         .modelled = kEie,
         .field = &Usart::cr3_,
         .unmodelled_what = "IrDA, half-duplex, smartcard, DMA and flow control not modelled"},
        {.offset = GTPR, .writable = kGtprWritable, .field = &Usart::gtpr_},
    }}};

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    const Registers::Spec& r = registers_.access(name(), offset, size);
    const IrqUpdate update{*this};
    catch_up(clock_.now());
    return registers_.read(*this, r);
}

void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const Registers::Spec& r = registers_.access(name(), offset, size);
    const IrqUpdate update{*this};
    // Frames that ended before this write must be handled under the old settings.
    catch_up(clock_.now());
    registers_.write(*this, name(), r, size, value);
}

std::uint32_t Usart::read_sr(std::uint32_t) {
    tc_seen_ = sr_ & kTc;
    errors_seen_ = sr_ & kErrorFlags;
    return sr_;
}

std::uint32_t Usart::read_dr(std::uint32_t) {
    const std::uint32_t v = rdr_;
    // An error flag raised after the last SR read survives this read: if SR showed FE and ORE came
    // later, FE clears and ORE stays.
    sr_ &= ~(kRxne | errors_seen_);
    errors_seen_ = 0;
    return v;
}

void Usart::write_sr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    sr_ &= value | ~(kRxne | kTc);  // RXNE and TC clear by writing 0; the rest is read-only
}

void Usart::write_dr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    tdr_ = static_cast<std::uint16_t>(value & kDrData);
    if (tc_seen_) sr_ &= ~kTc;
    tc_seen_ = false;
    if ((cr1_ & kUe) && (cr1_ & kTe) && !shifting_) {
        start_shift(clock_.now(), false, tdr_);  // straight into the shift register: TXE stays set
    } else {
        // Another write before the shifter takes the byte replaces it.
        tdr_full_ = true;
        sr_ &= ~kTxe;
    }
}

void Usart::write_cr1(std::uint32_t, std::uint32_t, std::uint32_t old) {
    // cr1_ already holds the new value here. Switching the transmitter off does not cut short a
    // frame in progress.
    const bool was_on = (old & kUe) && (old & kTe);
    const bool on = (cr1_ & kUe) && (cr1_ & kTe);
    // Enabling the transmitter sends an idle frame first; a byte waiting in DR follows it.
    if (on && !was_on && !shifting_) start_shift(clock_.now(), true, 0);
}

}  // namespace sim
