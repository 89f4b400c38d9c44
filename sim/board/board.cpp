#include "sim/board/board.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr double kSliceSeconds = 1e-3;
}

Board::Board(const BoardOptions& o)
    : image_(ElfImage::load(o.image)),
      cpu_(clock_),
      rcc_(clock_),
      flash_if_(clock_),
      gpios_{std::make_unique<Gpio>(Port::A, Gpio::kBaseA, clock_),
             std::make_unique<Gpio>(Port::B, Gpio::kBaseB, clock_),
             std::make_unique<Gpio>(Port::C, Gpio::kBaseC, clock_),
             std::make_unique<Gpio>(Port::D, Gpio::kBaseD, clock_)},
      tim3_(clock_),
      usart_(Usart::kUsart1Base, clock_),
      scs_(clock_),
      i2c_monitor_(o.i2c_limits, o.i2c_rc),
      i2c_log_(o.i2c_log) {
    if (o.imu) {
        imu_ = o.imu;
    } else {
        own_imu_ = std::make_unique<ConstantImuSource>();
        imu_ = own_imu_.get();
    }
    mpu_ = std::make_unique<Mpu6050>(clock_, *imu_, o.mpu);
    mpu_bus_ = std::make_unique<I2cSlave>(clock_, *mpu_, o.mpu_bus, I2cProbes{&i2c_monitor_, &i2c_log_});

    // The chip: each model, its bus, its interrupt and its RCC enable and reset bits.
    parts_ = {
        {.model = &rcc_, .bus = Bus::Ahb},
        {.model = &flash_if_, .bus = Bus::Ahb},
        {.model = &gpio(Port::A),
         .bus = Bus::Apb2,
         .enable_bit = Rcc::kIopaEnBit,
         .access_moves_events = false},
        {.model = &gpio(Port::B),
         .bus = Bus::Apb2,
         .enable_bit = Rcc::kIopbEnBit,
         .access_moves_events = false},
        {.model = &gpio(Port::C),
         .bus = Bus::Apb2,
         .enable_bit = Rcc::kIopcEnBit,
         .access_moves_events = false},
        // No gate on port D: the image never turns its clock on, and the sensor driver's no-acknowledge
        // bit in its ODR must still read back as set.
        {.model = &gpio(Port::D), .bus = Bus::Apb2, .access_moves_events = false},
        {.model = &usart_,
         .bus = Bus::Apb2,
         .irq = &usart_.irq(),
         .irq_number = kUsart1Irq,
         .enable_bit = Rcc::kUsart1EnBit,
         .reset_bit = Rcc::kUsart1RstBit},
        {.model = &tim3_,
         .bus = Bus::Apb1,
         .irq = &tim3_.irq(),
         .irq_number = kTim3Irq,
         .enable_bit = Rcc::kTim3EnBit,
         .reset_bit = Rcc::kTim3RstBit},
        {.model = &scs_, .bus = Bus::Ppb},
        {.model = &dbgmcu_, .bus = Bus::Ppb},
    };
    for (const BoardPart& p : parts_) {
        cpu_.attach(*p.model);
        if (p.irq) p.irq->connect(scs_.nvic().input(p.irq_number));
        if (!p.access_moves_events) eventless_.push_back(p.model);
    }
    cpu_.set_environment(this);

    Gpio& b = gpiob();
    for (unsigned pin : {o.mpu_bus.sda_pin, o.mpu_bus.scl_pin}) {
        b.attach(pin, mpu_bus_.get());
        b.set_bus_pull_up(pin, true);
    }
    flash_if_.on_acr_change = [this, forced = o.flash_timing] {
        cpu_.set_flash_timing(
            forced.value_or(timing::FlashTiming{flash_if_.latency(), flash_if_.prefetch_enabled()}));
    };
    flash_if_.on_acr_change();
    rcc_.set_hse_fails(o.hse_fails);
    rcc_.on_apb2_reset = [this](unsigned bit, bool held) { reset_held(Bus::Apb2, bit, held); };
    rcc_.on_apb1_reset = [this](unsigned bit, bool held) { reset_held(Bus::Apb1, bit, held); };
    rcc_.on_clock_gates = [this] { update_clocks(); };
    scs_.on_reset_request = [this] {
        reset_requested_ = true;
        cpu_.halt();
    };
    tim3_.on_period = [this](const PwmPeriod& p) {
        const PwmRouting r = pwm_routing();
        for (auto& f : pwm_listeners_) f(p, r);
    };
    tim3_.on_fall = [this](const PwmFall& f) {
        if (!pwm_routing()[f.channel - 1]) return;  // the pin does not carry the channel
        for (auto& l : fall_listeners_) l(f);
    };

    cpu_.load(image_);
    const std::uint32_t rom[2] = {o.rom_stack, o.rom_entry};
    cpu_.write_system_memory(kSystemMemoryBase, rom, sizeof rom);
    cpu_.write_system_memory(kOptionBytesBase, kUnprotectedOptionBytes.data(),
                             static_cast<std::uint32_t>(kUnprotectedOptionBytes.size()));

    // The ROM works on the CPU's own memories: what it writes is what the core runs after Go.
    rom_memory_ = {cpu_.flash_bytes(), cpu_.sram_bytes(), cpu_.system_bytes(), cpu_.option_bytes()};
    rom_ = std::make_unique<RomBootloader>(rom_memory_, o.rom);
    line_ = std::make_unique<SerialLine>(clock_, usart_, *rom_, o.host_baud);
    line_->to_host = [this](std::uint8_t byte, Cycles end) { deliver(byte, end); };
    line_->usart_tx_routed = [this] { return gpio(kUsart1TxPin.first).is_af_output(kUsart1TxPin.second); };
    rom_->on_flash_change = [this](std::uint32_t address, std::uint32_t length) {
        cpu_.code_changed(address, length);
    };
    // Go and reset change the core: done outside the line's delivery (see apply_rom_request).
    rom_->on_go = [this](std::uint32_t address) {
        rom_request_ = RomRequest::Go;
        go_address_ = address;
        line_->hold_rom_input();
    };
    rom_->on_reset = [this] {
        rom_request_ = RomRequest::Reset;
        line_->hold_rom_input();
    };

    contract_ = ImageContract::of(image_);
    if (contract_.default_handler) cpu_.set_default_handler(*contract_.default_handler);
    if (contract_.bus_delay && o.leaf_skip)
        cpu_.add_leaf_skip(*contract_.bus_delay, ImageContract::bus_delay_exit(), contract_.bus_delay_size);
    reset();
}

Board::~Board() = default;

void Board::reset() {
    system_reset(false);
}

void Board::reset_into_bootloader() {
    system_reset(true);
}

void Board::system_reset(bool boot0) {
    boot0_ = boot0;
    for (const BoardPart& p : parts_) p.model->reset();
    update_clocks();
    bootloader_.reset();
    reset_requested_ = false;
    // The ROM's own answers already on the wire (the ACKs before a Write Unprotect reset) still arrive.
    line_->give_to_usart();
    rom_request_ = RomRequest::None;
    start_core(boot0 ? kSystemMemoryBase : kFlashBase, {BoardEvent::Kind::Reset, 0.0, 0, boot0, {}});
}

void Board::start_core(std::uint32_t vector_table, const BoardEvent& started) {
    locked_up_.reset();
    boot_flag_cleared_ = false;
    std::uint32_t entry = 0;
    try {
        entry = cpu_.read32(vector_table + 4);
        cpu_.reset_to(vector_table);
        emit_event(started);
    } catch (const std::out_of_range&) {
        emit_event(started);
        char why[120];
        std::snprintf(why, sizeof why, "no vector table at 0x%08X", vector_table);
        lock_up(why);
        return;
    }
    if (!Cpu::runnable(entry)) {
        // A Cortex-M3 whose reset vector points nowhere faults at once, and so does its HardFault vector
        // from the same table: it locks up.
        char why[200];
        std::snprintf(why, sizeof why, "reset vector 0x%08X at 0x%08X cannot run%s", entry, vector_table + 4,
                      entry == 0xFFFFFFFFu ? " (erased flash)" : "");
        lock_up(why);
        return;
    }
    if (cpu_.bootloader_entry()) enter_rom();
}

void Board::reset_held(Bus bus, unsigned bit, bool held) {
    if (!held) return;
    for (const BoardPart& p : parts_)
        if (p.bus == bus && p.reset_bit == bit) p.model->reset();
}

bool Board::clocked(const BoardPart& p) const {
    if (!p.enable_bit) return true;
    bool on = true, held = false;
    switch (p.bus) {
        case Bus::Ahb:
            on = rcc_.ahb_enabled(*p.enable_bit);
            break;
        case Bus::Apb1:
            on = rcc_.apb1_enabled(*p.enable_bit);
            held = p.reset_bit && rcc_.apb1_in_reset(*p.reset_bit);
            break;
        case Bus::Apb2:
            on = rcc_.apb2_enabled(*p.enable_bit);
            held = p.reset_bit && rcc_.apb2_in_reset(*p.reset_bit);
            break;
        case Bus::Ppb:
            break;
    }
    return on && !held;
}

void Board::update_clocks() {
    for (const BoardPart& p : parts_) p.model->set_clocked(clocked(p));
}

void Board::lock_up(const std::string& why) {
    locked_up_ = why;
    emit_event({BoardEvent::Kind::LockedUp, 0.0, 0, false, why});
}

void Board::enter_rom() {
    if (!bootloader_) record_bootloader();
    rom_->reset();
    rom_request_ = RomRequest::None;
    line_->give_to_rom();
    emit_event({BoardEvent::Kind::BootloaderEntered, 0.0, 0, false, {}});
}

void Board::apply_rom_request() {
    const RomRequest r = rom_request_;
    rom_request_ = RomRequest::None;
    if (r == RomRequest::Reset) {
        system_reset(boot0_);
        return;
    }
    if (r != RomRequest::Go) return;
    // Go restarts the core as a core reset would (thread mode, no exception active or pending, SysTick,
    // NVIC and SCB at reset values) with USART1 de-initialised by the ROM; the other peripherals keep
    // their state. Entered from the firmware's USART1 handler, a plain jump would leave that exception
    // active and the new image could never take its own receive interrupt.
    line_->give_to_usart();
    usart_.reset();
    scs_.reset();
    bootloader_.reset();
    cpu_.code_changed(kSramBase, kSramSize);  // the host may have written code there
    start_core(go_address_, {BoardEvent::Kind::Go, 0.0, go_address_, false, {}});
}

void Board::emit_event(BoardEvent e) {
    e.seconds = clock_.seconds();
    if (on_event) on_event(e);
}

void Board::deliver(std::uint8_t byte, Cycles end) {
    received_.push_back({byte, end, clock_.seconds(end)});
    if (on_receive) on_receive(received_.back());
    if (waiting_ && (*waiting_)()) cpu_.halt();
}

PwmRouting Board::pwm_routing() {
    PwmRouting routed{};
    for (std::size_t ch = 0; ch < routed.size(); ++ch) {
        const auto [port, pin] = kTim3ChannelPins[ch];
        routed[ch] = gpio(port).is_af_output(pin);
    }
    return routed;
}

// ---- environment of the CPU ----

Cycles Board::next_event() {
    // A listener to the pulses' falling edges (the rig's ESCs act on them) hears of each at its cycle,
    // not at whatever stop or TIM3 access comes next: what the rig does with a pulse must not depend on
    // when the board happens to be stopped.
    Cycles next = std::min(line_->next_event(), fall_listeners_.empty() ? kNever : tim3_.next_fall());
    for (const BoardPart& p : parts_) next = std::min(next, p.model->next_event());
    return next;
}

void Board::sync(Cycles now) {
    for (const BoardPart& p : parts_) p.model->advance_to(now);
    mpu_bus_->advance_to(now);
    line_->advance_to(now);
    scs_.take_change();  // the CPU looks for an exception to take after every sync
}

CpuEnvironment::AccessEffect Board::after_access(Peripheral& p) {
    // Only an access to the SCS (enables, priorities, pending bits) or an interrupt line that rose
    // during the access can make an exception takeable between two syncs.
    return {.take = scs_.take_change() && scs_.exception_to_take() != 0,
            .events_moved = std::find(eventless_.begin(), eventless_.end(), &p) == eventless_.end()};
}

void Board::exception_returned(int e) {
    scs_.deactivate(e);
    scs_.take_change();
    if (probe_) [[unlikely]]
        probe_->exception(e, false, clock_.ns(clock_.now()));
}

// ---- running ----

void Board::record_bootloader() {
    BootloaderState s;
    s.cpu = *cpu_.bootloader_entry();
    s.seconds = clock_.seconds(s.cpu.cycle);
    s.systick_ctrl = scs_.systick().ctrl();
    s.systick_val = scs_.systick().val();
    s.vtor = scs_.vtor();
    s.usart_cr1 = usart_.cr1();
    s.usart_brr = usart_.brr();
    s.usart_irq_enabled = scs_.nvic().enabled(kUsart1Irq);
    s.active_exception = scs_.active_exception();
    s.tim3_cr1 = static_cast<std::uint16_t>(tim3_.cr1());
    for (int ch = 1; ch <= 4; ++ch) s.tim3_ccr[ch - 1] = tim3_.active_ccr(ch);
    bootloader_ = s;
}

void Board::advance_idle(Cycles until) {
    // Until the ROM's Go or a reset lets the core run again.
    while (clock_.now() < until && core_parked()) {
        const Cycles t = std::min(until, std::max(next_event(), clock_.now() + 1));
        clock_.set_now(t);
        sync(t);
        apply_rom_request();
    }
}

void Board::debug_halt(const DebugStop& why) {
    DebugResume how = debug_->halted(why);
    // A parked core (in the ROM, locked up) runs no instruction: its step ends at once.
    while (how == DebugResume::Step && core_parked()) how = debug_->halted(DebugStop(DebugStop::Kind::Step));
    cpu_.set_single_step(how == DebugResume::Step);
}

StopReason Board::run_until(Cycles cycle) {
    while (clock_.now() < cycle) {
        if (probe_) [[unlikely]]
            probe_->advanced(clock_.ns(clock_.now()));
        if (debug_ && debug_->halt_requested()) [[unlikely]]
            debug_halt(DebugStop(DebugStop::Kind::Interrupt));
        const Cycles slice_end = std::min(cycle, clock_.now() + clock_.cycles_for(kSliceSeconds));
        if (core_parked()) {
            advance_idle(slice_end);
            continue;
        }
        StopReason r;
        try {
            r = cpu_.run_until(slice_end);
        } catch (const Fault& f) {
            // The debugger sees the core where it stopped; the run then ends with the fault as before.
            if (debug_) debug_halt(DebugStop(DebugStop::Kind::Fault, f.pc(), WatchAccess::Any, f.what()));
            throw;
        }
        if (r == StopReason::Debug) {
            debug_halt(*cpu_.debug_stop());
            continue;
        }
        if (contract_.boot_flag && !boot_flag_cleared_ && read_u8(*contract_.boot_flag) == 0)
            boot_flag_cleared_ = true;
        if (r == StopReason::BootloaderEntered) {
            enter_rom();
            return r;
        }
        if (r == StopReason::Halted) {
            if (reset_requested_) {
                system_reset(boot0_);
                continue;
            }
            return r;
        }
    }
    return StopReason::Deadline;
}

StopReason Board::run_for_seconds(double s) {
    return run_until(clock_.now() + clock_.cycles_for(s));
}

bool Board::run_until(const std::function<bool()>& done, double timeout_s) {
    const double end_s = clock_.seconds() + timeout_s;
    waiting_ = &done;
    struct Clear {
        const std::function<bool()>*& w;
        ~Clear() { w = nullptr; }
    } clear{waiting_};
    while (!done()) {
        if (clock_.seconds() >= end_s) return false;
        const StopReason r = run_until(clock_.now() + clock_.cycles_for(100e-6));
        if (r == StopReason::BootloaderEntered && !done()) {
            // The core has left the firmware; the line may still deliver bytes.
            advance_idle(clock_.now() + clock_.cycles_for(100e-6));
        }
    }
    return true;
}

bool Board::boot_done() const {
    // SRAM keeps the flag of the previous run over a reset until the start-up clears it.
    if (!contract_.boot_flag || !boot_flag_cleared_) return false;
    return read_u8(*contract_.boot_flag) != 0;
}

double Board::boot(double timeout_s) {
    if (!contract_.boot_flag) throw std::runtime_error("image has no kel_boot_done flag");
    if (!run_until([this] { return boot_done(); }, timeout_s))
        throw std::runtime_error("boot did not finish within the time-out");
    // kel_core_init returns to main's idle loop a few instructions after setting the flag.
    const double t = clock_.seconds();
    run_until(clock_.now() + 200);
    return t;
}

std::uint32_t Board::call(const std::string& function, std::initializer_list<std::uint32_t> args,
                          double timeout_s) {
    const std::uint32_t back = cpu_.pc();
    const std::uint32_t saved_sp = cpu_.sp();
    static constexpr Reg kArgRegs[4] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3};
    int n = 0;
    for (std::uint32_t a : args) {
        if (n == 4) throw std::invalid_argument("call: more than four arguments");
        cpu_.set_reg(kArgRegs[n++], a);
    }
    cpu_.set_reg(Reg::LR, back | 1u);
    cpu_.set_reg(Reg::PC, symbol(function));
    bool returned = false;
    const int watch = cpu_.add_watch(back, [&](std::uint32_t, Cycles) {
        if (cpu_.sp() == saved_sp && cpu_.ipsr() == 0) {
            returned = true;
            cpu_.halt();
        }
    });
    const bool ok = run_until([&] { return returned; }, timeout_s);
    cpu_.remove_watch(watch);
    if (!ok) throw std::runtime_error("call: " + function + " did not return");
    return cpu_.reg(Reg::R0);
}

// ---- host side of the serial line ----

Cycles Board::send_at(std::uint8_t byte, Cycles start) {
    return line_->send_at(byte, start);
}

Cycles Board::host_line_free_at() const {
    return line_->host_free_at();
}

Cycles Board::send(std::uint8_t byte) {
    return line_->send(byte);
}

Cycles Board::send(const std::string& bytes) {
    Cycles end = clock_.now();
    for (char c : bytes) end = send(static_cast<std::uint8_t>(c));
    return end;
}

std::string Board::received_text() const {
    std::string s;
    for (const auto& r : received_) s.push_back(static_cast<char>(r.byte));
    return s;
}

// ---- memory ----

std::uint16_t Board::read_u16(std::uint32_t address) const {
    std::uint16_t v;
    cpu_.read_memory(address, &v, 2);
    return v;
}

std::uint8_t Board::read_u8(std::uint32_t address) const {
    std::uint8_t v;
    cpu_.read_memory(address, &v, 1);
    return v;
}

float Board::read_float(std::uint32_t address) const {
    const std::uint32_t w = cpu_.read32(address);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

}  // namespace sim
