#include "sim/periph/rcc.hpp"

#include "sim/periph/access.hpp"

namespace sim {

using periph_detail::kWord;
using periph_detail::require_word;
using periph_detail::unmodelled;

namespace {
// CR
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHsiTrim = 0x1Fu << 3, kHseOn = 1u << 16,
                        kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19, kPllOn = 1u << 24,
                        kPllRdy = 1u << 25;
// HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON are writable; the rest is status.
constexpr std::uint32_t kCrWritable = kHsiOn | kHsiTrim | kHseOn | kHseByp | kCssOn | kPllOn;
constexpr std::uint32_t kCrReset = kHsiOn | kHsiRdy | (16u << 3);  // HSITRIM = 16
// CFGR fields
constexpr unsigned kSwsShift = 2, kHpreShift = 4, kPpre1Shift = 8, kPpre2Shift = 11, kPllMulShift = 18;
constexpr std::uint32_t kSw = 3u, kSws = 3u << kSwsShift, kHpre = 0xFu, kPpre = 7u, kPllSrc = 1u << 16,
                        kPllXtpre = 1u << 17, kPllMul = 0xFu;
constexpr std::uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;
// Everything except SWS is writable (MCO 26:24, USBPRE 22, PLLMUL, PLLXTPRE, PLLSRC, ADCPRE 15:14, PPRE2,
// PPRE1, HPRE, SW).
constexpr std::uint32_t kCfgrWritable = 0x077FFFF3u;
// CIR: the ready-interrupt enables LSIRDYIE..PLLRDYIE (12:8); the flags are never raised.
constexpr std::uint32_t kCirEnables = 0x1Fu << 8;
// The peripherals present on this part's buses (APB2RSTR/APB2ENR, APB1RSTR/APB1ENR, AHBENR).
constexpr std::uint32_t kApb2Bits = 0x0038FFFDu, kApb1Bits = 0x3EFEC9FFu, kAhbBits = 0x557u;
constexpr std::uint32_t kAhbEnrReset = 0x14u;  // SRAM and FLITF clocks on
// BDCR: LSEON, LSEBYP, RTCSEL 9:8, RTCEN, BDRST (LSERDY is status)
constexpr std::uint32_t kBdcrWritable = 0x00018305u;
// CSR
constexpr std::uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0x3Fu << 26;
constexpr std::uint32_t kCsrReset = (1u << 26) | (1u << 27);  // PINRSTF, PORRSTF

unsigned ahb_divider(std::uint32_t hpre) {
    static constexpr unsigned div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 8u) ? div[hpre & 7u] : 1u;
}
unsigned apb_divider(std::uint32_t ppre) {
    return (ppre & 4u) ? 2u << (ppre & 3u) : 1u;
}
}  // namespace

// Word access only. Every writable bit is modelled: the ready-interrupt enables and the backup domain
// hold their bits with no effect.
const Rcc::Registers Rcc::registers_{
    kWord,
    {{
        {.offset = CR,
         .reset = kCrReset,
         .writable = kCrWritable,
         .field = &Rcc::cr_,
         .write = &Rcc::write_clock_config},
        {.offset = CFGR, .writable = kCfgrWritable, .field = &Rcc::cfgr_, .write = &Rcc::write_clock_config},
        {.offset = CIR, .writable = kCirEnables, .field = &Rcc::cir_},
        {.offset = APB2RSTR, .writable = kApb2Bits, .field = &Rcc::apb2rstr_, .write = &Rcc::write_reset},
        {.offset = APB1RSTR, .writable = kApb1Bits, .field = &Rcc::apb1rstr_, .write = &Rcc::write_reset},
        {.offset = AHBENR,
         .reset = kAhbEnrReset,
         .writable = kAhbBits,
         .field = &Rcc::ahbenr_,
         .write = &Rcc::write_enable},
        {.offset = APB2ENR, .writable = kApb2Bits, .field = &Rcc::apb2enr_, .write = &Rcc::write_enable},
        {.offset = APB1ENR, .writable = kApb1Bits, .field = &Rcc::apb1enr_, .write = &Rcc::write_enable},
        {.offset = BDCR, .writable = kBdcrWritable, .field = &Rcc::bdcr_},
        {.offset = CSR, .reset = kCsrReset, .field = &Rcc::csr_, .write = &Rcc::write_csr},
    }}};

Rcc::Rcc(Clock& clock) : clock_(clock) {
    reset();
}

void Rcc::reset() {
    registers_.reset(*this);
    update();
}

void Rcc::set_hse_fails(bool fails) {
    hse_fails_ = fails;
    update();
}

void Rcc::update() {
    // Oscillators start at once; a failing crystal never reports ready.
    cr_ = (cr_ & kHsiOn) ? cr_ | kHsiRdy : cr_ & ~kHsiRdy;
    cr_ = ((cr_ & kHseOn) && !hse_fails_) ? cr_ | kHseRdy : cr_ & ~kHseRdy;
    const bool pll_from_hse = cfgr_ & kPllSrc;
    const bool pll_input_ready = pll_from_hse ? (cr_ & kHseRdy) != 0 : (cr_ & kHsiRdy) != 0;
    cr_ = ((cr_ & kPllOn) && pll_input_ready) ? cr_ | kPllRdy : cr_ & ~kPllRdy;

    // The switch completes only to a source that is ready; otherwise the old one stays.
    const std::uint32_t sw = cfgr_ & kSw;
    const bool ready = (sw == kSwHsi && (cr_ & kHsiRdy)) || (sw == kSwHse && (cr_ & kHseRdy)) ||
                       (sw == kSwPll && (cr_ & kPllRdy));
    if (ready) cfgr_ = (cfgr_ & ~kSws) | (sw << kSwsShift);

    const ClockTree t = compute_tree();
    const ClockTree& cur = clock_.tree();
    if (t.sysclk_hz != cur.sysclk_hz || t.hclk_hz != cur.hclk_hz || t.pclk1_hz != cur.pclk1_hz ||
        t.pclk2_hz != cur.pclk2_hz || t.tim_apb1_hz != cur.tim_apb1_hz || t.tim_apb2_hz != cur.tim_apb2_hz ||
        t.systick_ref_hz != cur.systick_ref_hz || t.pll_used != cur.pll_used || t.hse_used != cur.hse_used) {
        clock_.set_tree(t, clock_.now());
    }
    tree_ = t;
}

ClockTree Rcc::compute_tree() const {
    ClockTree t;
    const std::uint32_t sws = (cfgr_ & kSws) >> kSwsShift;
    const bool pll_from_hse = cfgr_ & kPllSrc;
    switch (sws) {
        case kSwHse:
            t.sysclk_hz = kHseHz;
            t.hse_used = true;
            break;
        case kSwPll: {
            const double in = pll_from_hse ? kHseHz / ((cfgr_ & kPllXtpre) ? 2.0 : 1.0) : kHsiHz / 2.0;
            const unsigned mul_bits = (cfgr_ >> kPllMulShift) & kPllMul;
            const unsigned mul = mul_bits >= 14 ? 16u : mul_bits + 2u;
            t.sysclk_hz = in * mul;
            t.pll_used = true;
            t.hse_used = pll_from_hse;
            break;
        }
        default:
            t.sysclk_hz = kHsiHz;
    }
    t.hclk_hz = t.sysclk_hz / ahb_divider((cfgr_ >> kHpreShift) & kHpre);
    const unsigned d1 = apb_divider((cfgr_ >> kPpre1Shift) & kPpre),
                   d2 = apb_divider((cfgr_ >> kPpre2Shift) & kPpre);
    t.pclk1_hz = t.hclk_hz / d1;
    t.pclk2_hz = t.hclk_hz / d2;
    // Timers on a divided APB bus get its clock doubled.
    t.tim_apb1_hz = d1 == 1 ? t.pclk1_hz : t.pclk1_hz * 2;
    t.tim_apb2_hz = d2 == 1 ? t.pclk2_hz : t.pclk2_hz * 2;
    t.systick_ref_hz = t.hclk_hz / 8;
    return t;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    return registers_.read(*this, registers_.access(name(), offset, size));
}

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    registers_.write(*this, name(), registers_.access(name(), offset, size), size, value);
}

void Rcc::write_clock_config(std::uint32_t, std::uint32_t, std::uint32_t) {
    update();
}

void Rcc::write_reset(std::uint32_t offset, std::uint32_t, std::uint32_t old) {
    const std::uint32_t now = offset == APB2RSTR ? apb2rstr_ : apb1rstr_;
    const auto& hook = offset == APB2RSTR ? on_apb2_reset : on_apb1_reset;
    const std::uint32_t changed = old ^ now;
    if (hook)
        for (unsigned b = 0; b < 32; ++b)
            if ((changed >> b) & 1u) hook(b, (now >> b) & 1u);
    if (on_clock_gates) on_clock_gates();
}

void Rcc::write_enable(std::uint32_t, std::uint32_t, std::uint32_t) {
    if (on_clock_gates) on_clock_gates();
}

void Rcc::write_csr(std::uint32_t, std::uint32_t value, std::uint32_t) {
    // RMVF clears the reset flags; LSION is kept (LSIRDY follows it).
    if (value & kRmvf) csr_ &= ~kResetFlags;
    csr_ = (csr_ & ~(kLsiOn | kLsiRdy)) | ((value & kLsiOn) ? kLsiOn | kLsiRdy : 0);
}

FlashInterface::FlashInterface(Clock&) {}

void FlashInterface::reset() {
    acr_ = kAcrReset;
    if (on_acr_change) on_acr_change();
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    require_word(name(), offset, size);
    switch (offset) {
        case ACR:
            return acr_;
        case SR:
            return 0;
        case CR:
            return kCrLock;
        case OBR:
            return kObrReset;
        case WRPR:
            return kWrprReset;
    }
    unmodelled(name(), "register not modelled", offset, size);
}

void FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    require_word(name(), offset, size);
    if (offset == ACR) {
        // PRFTBS follows PRFTBE at once.
        acr_ = (value & (kLatency | kHlfcya | kPrftbe)) | ((value & kPrftbe) ? kPrftbs : 0);
        if (on_acr_change) on_acr_change();
        return;
    }
    unmodelled(name(), offset <= WRPR ? "flash programming not modelled" : "register not modelled", offset,
               size);
}

}  // namespace sim
