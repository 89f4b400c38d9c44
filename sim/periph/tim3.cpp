#include "sim/periph/tim3.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim/periph/access.hpp"

namespace sim {

using periph_detail::kHalf;
using periph_detail::kWord;

namespace {
void check_channel(int channel) {
    if (channel < 1 || channel > 4) throw std::out_of_range("TIM3 channel must be 1..4");
}
}  // namespace

// Every register takes half-word and word accesses. The compare registers live in an array (read and
// written through their hooks); EGR is write-only.
const Tim3::Registers Tim3::registers_{
    kHalf | kWord,
    {{
        {.offset = CR1,
         .writable = kCr1Writable,
         .modelled = kCr1Writable & ~(kDir | kCms),
         .field = &Tim3::cr1_,
         .write = &Tim3::write_cr1,
         .unmodelled_what = "down or centre-aligned counting not modelled"},
        {.offset = CR2, .writable = kCcds | kMms | kTi1s, .field = &Tim3::cr2_},
        {.offset = SMCR,
         .writable = 0xFFFFu,
         .modelled = 0xFFFFu & ~kSms,
         .field = &Tim3::smcr_,
         .unmodelled_what = "slave mode not modelled"},
        {.offset = DIER, .writable = kUie | kCcIes | kTie | kUde | kCcDes | kTde, .field = &Tim3::dier_},
        {.offset = SR, .field = &Tim3::sr_, .write = &Tim3::write_sr},
        {.offset = EGR, .write = &Tim3::write_egr},
        {.offset = CCMR1, .writable = 0xFFFFu, .field = &Tim3::ccmr1_},
        {.offset = CCMR2, .writable = 0xFFFFu, .field = &Tim3::ccmr2_},
        {.offset = CCER, .writable = kCcerBits, .field = &Tim3::ccer_},
        {.offset = CNT, .writable = 0xFFFFu, .field = &Tim3::cnt_},
        {.offset = PSC, .writable = 0xFFFFu, .field = &Tim3::psc_},
        {.offset = ARR,
         .reset = kArrReset,
         .writable = 0xFFFFu,
         .field = &Tim3::arr_,
         .write = &Tim3::write_arr},
        {.offset = CCR1, .read = &Tim3::read_ccr, .write = &Tim3::write_ccr},
        {.offset = CCR2, .read = &Tim3::read_ccr, .write = &Tim3::write_ccr},
        {.offset = CCR3, .read = &Tim3::read_ccr, .write = &Tim3::write_ccr},
        {.offset = CCR4, .read = &Tim3::read_ccr, .write = &Tim3::write_ccr},
        {.offset = DCR, .writable = kDba | kDbl, .field = &Tim3::dcr_},
    }}};

Tim3::Tim3(const Clock& clock) : clock_(clock) {
    reset();
}

void Tim3::reset() {
    const IrqUpdate update{*this};
    last_ = clock_.now();
    registers_.reset(*this);
    frac_ = 0;
    psc_active_ = 0;
    arr_active_ = kArrReset;
    ccr_.fill(0);
    ccr_active_.fill(0);
    in_period_ = false;
    period_ = {};
}

Cycles Tim3::cycles_per_tick() const {
    // HCLK / timer clock is 1 for APB1 dividers 1 and 2 and half the divider above that.
    const ClockTree& t = clock_.tree();
    const auto ratio = static_cast<Cycles>(std::llround(t.hclk_hz / t.tim_apb1_hz));
    return std::max<Cycles>(ratio, 1) * (static_cast<Cycles>(psc_active_) + 1);
}

std::uint16_t Tim3::active_ccr(int channel) const {
    check_channel(channel);
    return ccr_active_[channel - 1];
}

bool Tim3::ref_high(int ch, std::uint32_t cnt) const {
    const std::uint16_t ccmr = static_cast<std::uint16_t>((ch < 2 ? ccmr1_ : ccmr2_) >> ccmr_shift(ch + 1));
    if ((ccmr & kCcs) != 0) return false;  // channel is an input
    switch ((ccmr & kOcm) >> kOcmShift) {
        case kOcmPwm1:
            return cnt < ccr_active_[ch];
        case kOcmPwm2:
            return cnt >= ccr_active_[ch];
        case kOcmForcedActive:
            return true;
        default:
            return false;  // forced inactive, frozen and the match modes start from a low reference
    }
}

bool Tim3::out_high(int ch, std::uint32_t cnt) const {
    const bool enabled = ccer_ & cc_e(ch + 1), inverted = ccer_ & cc_p(ch + 1);
    return enabled && (ref_high(ch, cnt) != inverted);
}

bool Tim3::output(int channel) const {
    check_channel(channel);
    return out_high(channel - 1, cnt_);
}

Cycles Tim3::cycles_to_overflow() const {
    // ARR = 0 blocks the counter. Above ARR (ARR lowered without preload) the counter runs on to 0xFFFF
    // and rolls over to 0; that roll-over is not an update.
    if (arr_active_ == 0) return kNever;
    const Cycles cpt = cycles_per_tick();
    const Cycles ticks = cnt_ <= arr_active_ ? arr_active_ - cnt_ + 1u : 0x10000u - cnt_;
    return ticks * cpt - frac_;
}

void Tim3::report_fall(int ch, Cycles at) {
    if (!on_fall) return;
    on_fall({ch + 1, at, period_.high[ch], (static_cast<Cycles>(arr_active_) + 1) * cycles_per_tick()});
}

Tim3::FallCheck::FallCheck(Tim3& t, Cycles when) : tim(t), at(when), period_start(t.period_.start) {
    for (int ch = 0; ch < 4; ++ch) was[ch] = tim.out_high(ch, tim.cnt_);
}

Tim3::FallCheck::~FallCheck() {
    // An update event inside the operation (UG) reported its own falls.
    if (tim.period_.start != period_start || !tim.in_period_) return;
    for (int ch = 0; ch < 4; ++ch)
        if (was[ch] && !tim.out_high(ch, tim.cnt_)) tim.report_fall(ch, at);
}

void Tim3::run_segment(Cycles d) {
    if (d == 0) return;
    const Cycles cpt = cycles_per_tick();
    std::array<std::pair<Cycles, int>, 4> falls;
    falls.fill({kNever, 0});
    if (in_period_) {
        for (int ch = 0; ch < 4; ++ch) {
            const std::uint32_t ccr = ccr_active_[ch];
            // The counter only rises inside a segment, so the output changes at most once: when the
            // counter reaches the compare value.
            const Cycles to_match = cnt_ < ccr ? (ccr - cnt_) * cpt - frac_ : 0;
            const Cycles below = std::min(d, to_match);
            const bool high_before = below > 0 && out_high(ch, cnt_);
            const bool high_after = out_high(ch, std::max<std::uint32_t>(cnt_, ccr));
            if (high_before) period_.high[ch] += below;
            if (d > below && high_after) period_.high[ch] += d - below;
            // A segment that ends on the match cycle still sees the fall (the board stops right there).
            if (high_before && to_match <= d && !high_after) falls[ch] = {last_ + to_match, ch};
        }
    }
    std::sort(falls.begin(), falls.end());  // told in time order
    for (const auto& [at, ch] : falls)
        if (at != kNever) report_fall(ch, at);
    if (arr_active_ == 0) return;  // blocked counter
    const Cycles ticks = (frac_ + d) / cpt;
    frac_ = (frac_ + d) % cpt;
    const std::uint32_t old = cnt_;
    const std::uint32_t top = cnt_ <= arr_active_ ? arr_active_ : 0xFFFFu;
    const std::uint32_t reached = static_cast<std::uint32_t>(std::min<Cycles>(old + ticks, top));
    for (int ch = 0; ch < 4; ++ch)
        if (old < ccr_active_[ch] && ccr_active_[ch] <= reached) sr_ |= cc_if(ch + 1);
    cnt_ = static_cast<std::uint32_t>(old + ticks);  // ARR + 1 (or 0x10000) at a boundary
}

void Tim3::begin_period(Cycles at) {
    in_period_ = true;
    period_ = {};
    period_.start = at;
}

void Tim3::update_event(Cycles at, bool from_overflow) {
    const bool ends_period = in_period_;
    std::array<bool, 4> was{};
    for (int ch = 0; ch < 4; ++ch) was[ch] = out_high(ch, cnt_);
    if (in_period_) {
        period_.length = at - period_.start;
        for (int ch = 0; ch < 4; ++ch) {
            period_.enabled[ch] = ccer_ & cc_e(ch + 1);
            period_.ccr[ch] = ccr_active_[ch];
        }
        in_period_ = false;
        if (on_period) on_period(period_);
    }
    cnt_ = 0;
    frac_ = 0;
    if (!(cr1_ & kUdis)) {
        // Preload registers into the active ones (for unbuffered registers they are already equal).
        psc_active_ = static_cast<std::uint16_t>(psc_);
        arr_active_ = static_cast<std::uint16_t>(arr_);
        ccr_active_ = ccr_;
        if (from_overflow || !(cr1_ & kUrs)) sr_ |= kUif;
    }
    for (int ch = 0; ch < 4; ++ch)
        if (ccr_active_[ch] == 0) sr_ |= cc_if(ch + 1);
    if (from_overflow && (cr1_ & kOpm)) cr1_ &= ~kCen;  // one-pulse mode stops at the update
    // An output high up to the end of the period (PWM mode 2, say) falls here, within that period.
    for (int ch = 0; ch < 4; ++ch)
        if (ends_period && was[ch] && !out_high(ch, cnt_)) report_fall(ch, at);
    if (cr1_ & kCen) begin_period(at);
}

void Tim3::advance_to(Cycles now) {
    const IrqUpdate update{*this};
    catch_up(now);
}

void Tim3::set_clocked(bool on) {
    if (on == clocked()) return;
    const IrqUpdate update{*this};
    catch_up(clock_.now());
    Peripheral::set_clocked(on);
}

void Tim3::catch_up(Cycles now) {
    if (now <= last_) return;
    if (!clocked()) {
        last_ = now;  // the counter stands still
        return;
    }
    while (last_ < now && (cr1_ & kCen)) {
        const Cycles cpt = cycles_per_tick();
        if (frac_ >= cpt) frac_ = cpt - 1;  // the tick got shorter (clock tree change)
        const Cycles avail = now - last_;
        const Cycles to_ovf = cycles_to_overflow();
        if (to_ovf > avail) {
            run_segment(avail);
            last_ = now;
            break;
        }
        const bool above_arr = cnt_ > arr_active_;
        run_segment(to_ovf);
        last_ += to_ovf;
        if (above_arr) {
            cnt_ = 0;  // rolled over from 0xFFFF: no update
            continue;
        }
        update_event(last_, true);
    }
    last_ = now;
}

Cycles Tim3::next_event() const {
    if (!clocked() || !(cr1_ & kCen) || (dier_ & (kUie | kCcIes)) == 0) return kNever;
    Cycles best = kNever;
    const Cycles to_ovf = cycles_to_overflow();
    if ((dier_ & kUif) && !(cr1_ & kUdis) && to_ovf != kNever && cnt_ <= arr_active_) best = last_ + to_ovf;
    const Cycles cpt = cycles_per_tick();
    for (int ch = 0; ch < 4; ++ch) {
        if (!(dier_ & cc_ie(ch + 1))) continue;
        const std::uint32_t ccr = ccr_active_[ch];
        if (cnt_ < ccr && ccr <= arr_active_)
            best = std::min(best, last_ + (ccr - cnt_) * cpt - frac_);
        else if (ccr == 0 && to_ovf != kNever)
            best = std::min(best, last_ + to_ovf);
    }
    return best;
}

Cycles Tim3::next_fall() const {
    if (!clocked() || !(cr1_ & kCen) || arr_active_ == 0 || (ccer_ & kCcEs) == 0) return kNever;
    // The update: an output high to the end of the period falls there, and a low one may rise there
    // (the fall that follows is then announced from that cycle on).
    Cycles best = next_period_end();
    for (int ch = 0; ch < 4; ++ch) {
        const std::uint32_t ccr = ccr_active_[ch];
        if (out_high(ch, cnt_) && cnt_ < ccr && ccr <= arr_active_ && !out_high(ch, ccr))
            best = std::min(best, last_ + (ccr - cnt_) * cycles_per_tick() - frac_);
    }
    return best;
}

Cycles Tim3::next_period_end() const {
    if (!clocked() || !(cr1_ & kCen)) return kNever;
    const Cycles to_ovf = cycles_to_overflow();
    if (to_ovf == kNever) return kNever;
    if (cnt_ > arr_active_) {
        // Above ARR: the roll-over to 0 first, then a whole run up to ARR.
        return last_ + to_ovf + (static_cast<Cycles>(arr_active_) + 1) * cycles_per_tick();
    }
    return last_ + to_ovf;
}

std::uint32_t Tim3::read(std::uint32_t offset, unsigned size) {
    const Registers::Spec& r = registers_.access(name(), offset, size);
    const IrqUpdate update{*this};
    catch_up(clock_.now());
    return registers_.read(*this, r);
}

void Tim3::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const Registers::Spec& r = registers_.access(name(), offset, size);
    const IrqUpdate update{*this};
    catch_up(clock_.now());
    const FallCheck falls{*this,
                          clock_.now()};  // a write that drops an output (CCER, CCMR, an unbuffered CCR)
    registers_.write(*this, name(), r, size, value);
}

void Tim3::write_cr1(std::uint32_t, std::uint32_t, std::uint32_t old) {
    const bool starting = !(old & kCen) && (cr1_ & kCen);
    if (starting && !in_period_) begin_period(clock_.now());
}

void Tim3::write_sr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    sr_ &= value | ~static_cast<std::uint32_t>(kUif | kCcIfs | kTif | kCcOfs);  // flags clear by writing 0
}

void Tim3::write_egr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    sr_ |= value & kCcGs;  // CCxG sets CCxIF
    if (value & kTg) sr_ |= kTif;
    if (value & kUg) update_event(clock_.now(), false);
}

void Tim3::write_arr(std::uint32_t, std::uint32_t, std::uint32_t) {
    if (!(cr1_ & kArpe)) arr_active_ = static_cast<std::uint16_t>(arr_);
}

std::uint32_t Tim3::read_ccr(std::uint32_t offset) {
    return ccr_[(offset - CCR1) / 4];
}

void Tim3::write_ccr(std::uint32_t offset, std::uint32_t value, std::uint32_t) {
    const unsigned ch = (offset - CCR1) / 4;
    const unsigned ccmr = (ch < 2 ? ccmr1_ : ccmr2_) >> ccmr_shift(static_cast<int>(ch) + 1);
    const auto v = static_cast<std::uint16_t>(value);
    ccr_[ch] = v;
    if (!(ccmr & kOcpe)) ccr_active_[ch] = v;  // no preload: at once
}

}  // namespace sim
