#pragma once
// The emulated rig board: the STM32F103 (CPU, memory, RCC, flash interface, GPIOA..D, TIM3, USART1,
// SysTick/NVIC/SCB) running a firmware image, the MPU6050 on PB14 (SDA) / PB15 (SCL) with the bus
// pull-ups, and the host end of the serial line on USART1.
//
// Everything runs on one virtual clock in core cycles (see sim/core/cpu.hpp for the cycle model and
// the busy-poll skip). The board is wired once, at construction: each model's interrupt output to its
// NVIC input, USART1's line to the host (sim/board/serial_line.hpp), the sensor to its pins, and the
// symbols the board needs from the image (sim/board/image_contract.hpp). When the core reaches the ROM
// entry word, the ROM bootloader model (sim/devices/rom_bootloader.hpp) takes over USART1's line and
// works on the CPU's own memories; its Go and resets restart the core (sim/board/README.md says what
// each resets). Runs are cut into slices of at most 1 ms of virtual time so that time-driven observers
// (PWM periods, received bytes) are told about what happened in good time.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/elf/elf_image.hpp"
#include "sim/board/debug_agent.hpp"
#include "sim/board/image_contract.hpp"
#include "sim/board/pin_probe.hpp"
#include "sim/board/serial_line.hpp"
#include "sim/core/clock.hpp"
#include "sim/core/cpu.hpp"
#include "sim/devices/i2c_bus_log.hpp"
#include "sim/devices/i2c_monitor.hpp"
#include "sim/devices/i2c_slave.hpp"
#include "sim/devices/imu_source.hpp"
#include "sim/devices/rom_bootloader.hpp"
#include "sim/devices/mpu6050.hpp"
#include "sim/periph/gpio.hpp"
#include "sim/periph/rcc.hpp"
#include "sim/periph/scs.hpp"
#include "sim/periph/tim3.hpp"
#include "sim/periph/usart.hpp"

namespace sim {

struct BoardOptions {
    std::string image;                     // path of the firmware ELF (kel.elf)
    bool hse_fails = false;                // the crystal never starts
    Mpu6050::Config mpu{};                 // sensor settings and injected faults
    I2cSlave::Config mpu_bus{};            // the sensor's pins and data-valid time
    I2cBusLog::Config i2c_log{};           // what the bus log keeps
    I2cTimingLimits i2c_limits{};          // the timing monitor's limits (t_vd_ns follows mpu_bus)
    I2cBusRc i2c_rc{};                     // pull-ups and bus capacitance the monitor measures edges with
    ImuSource* imu = nullptr;              // what the sensor senses; nullptr = still and level
    std::uint32_t rom_stack = 0x20000200;  // system memory word 0: the ROM bootloader's stack
    std::uint32_t rom_entry = 0x1FFFF021;  // system memory word 1: its entry (Thumb)
    unsigned host_baud = 115200;           // the host's rate towards the ROM bootloader (8N1 frames)
    RomBootloader::Options rom{};          // version and erase flavour the ROM reports
    // Flash timing for the core regardless of FLASH_ACR (to compare wait states on the same image);
    // unset: the wait states and prefetch the firmware writes to ACR.
    std::optional<timing::FlashTiming> flash_timing;
    bool leaf_skip = true;  // skip the bus delay's known runs (ImageContract); off: every one runs
};

// A change of what the core runs, as the board reports it.
struct BoardEvent {
    enum class Kind {
        BootloaderEntered,  // the core reached the ROM entry; the ROM model owns USART1's line
        Go,                 // the ROM's Go: the core restarts from the vector table at `address`
        Reset,              // system reset, from flash (or into the ROM when `boot0`)
        LockedUp,           // the core cannot run (`reason`); the peripherals go on
    };
    Kind kind;
    double seconds = 0.0;       // virtual time
    std::uint32_t address = 0;  // Go: the vector table
    bool boot0 = false;         // Reset: BOOT0 was high
    std::string reason;         // LockedUp
};

// A byte the firmware sent, as the host received it.
struct ReceivedByte {
    std::uint8_t byte = 0;
    Cycles end = 0;        // cycle at which its stop bit ended
    double seconds = 0.0;  // the same instant in virtual seconds
};

// The chip as the ROM bootloader finds it when the firmware jumps there.
struct BootloaderState {
    BootloaderEntry cpu;  // MSP, PC, IPSR, cycle
    double seconds = 0.0;
    std::uint32_t systick_ctrl = 0, systick_val = 0;
    std::uint32_t vtor = 0;
    std::uint32_t usart_cr1 = 0, usart_brr = 0;
    bool usart_irq_enabled = false;  // NVIC enable of IRQ 37
    int active_exception = 0;        // the exception the core is still in
    std::uint16_t tim3_cr1 = 0;
    std::array<std::uint16_t, 4> tim3_ccr{};
};

// The pins of TIM3's channels 1 to 4 without remapping; a channel reaches its pin only while the pin is
// configured as an alternate-function output.
inline constexpr std::array<std::pair<Port, unsigned>, 4> kTim3ChannelPins = {
    {{Port::A, 6}, {Port::A, 7}, {Port::B, 0}, {Port::B, 1}}};

// USART1's TX pin without remapping: its frames reach the line only while the pin is an
// alternate-function output.
inline constexpr std::pair<Port, unsigned> kUsart1TxPin = {Port::A, 9};

// Which TIM3 channels reach their pins.
using PwmRouting = std::array<bool, 4>;

// The bus a model sits on, which decides the RCC registers of its clock enable and reset bits.
enum class Bus {
    Ahb,   // AHBENR (no reset register on this part)
    Apb1,  // APB1ENR / APB1RSTR
    Apb2,  // APB2ENR / APB2RSTR
    Ppb,   // the core's private bus (SCS, DBGMCU): always clocked, reset with the core
};

// One memory-mapped model of the chip as the board wires it. Its address range is the model's own
// (base(), span()); the row adds what the chip's assembly decides around it. A row with an enable bit
// runs only while RCC has that bit set and its reset bit (if any) clear; one without is always clocked.
struct BoardPart {
    Peripheral* model = nullptr;
    Bus bus = Bus::Ppb;
    IrqLine* irq = nullptr;  // its interrupt output, wired to NVIC input `irq_number`
    unsigned irq_number = 0;
    std::optional<unsigned> enable_bit{};  // bit number in the bus's RCC enable register
    std::optional<unsigned> reset_bit{};   // bit number in the bus's RCC reset register
    // Whether an access to it can move the next event of any part (its own or, through RCC's gates,
    // another's). When not, the CPU keeps the stop it had: the GPIO ports, whose pins reach only
    // devices without events of their own, carry nearly all the bus traffic (the bit-banged sensor).
    bool access_moves_events = true;
};

class Board : private CpuEnvironment {
  public:
    // The NVIC inputs the chip wires the peripherals' interrupt outputs to.
    static constexpr unsigned kUsart1Irq = 37, kTim3Irq = 29;

    // The chip's memory-mapped models, one row each, in reset order (the SCS last: its NVIC re-pends
    // from the lines the other models leave high).
    const std::vector<BoardPart>& parts() const { return parts_; }

    explicit Board(const BoardOptions& options);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // System reset with BOOT0 low: every model and the core (SRAM keeps its contents, as on the
    // chip); the core starts from the vector table at 0x08000000. With no runnable reset vector there
    // (erased flash) the core locks up.
    void reset();
    // System reset with BOOT0 held high: the same, but the chip boots into its ROM bootloader (MSP from
    // system memory word 0), whose model owns USART1's line from the start, waiting for 0x7F.
    void reset_into_bootloader();
    // BOOT0 as last set by reset() / reset_into_bootloader(). A reset the chip asks for itself (AIRCR
    // SYSRESETREQ, the ROM after Write Unprotect) boots by it.
    bool boot0() const { return boot0_; }

    // The core stopped for good (`why`), as a locked-up Cortex-M3: the peripherals go on in time, the
    // line still carries bytes, until the next reset. The board does this itself for a reset or a Go
    // without a runnable vector; a caller may do it for a sim::Fault the run threw.
    void lock_up(const std::string& why);
    const std::optional<std::string>& locked_up() const { return locked_up_; }

    // The ROM bootloader model, and whether it owns the line now (from the entry to its Go or reset).
    RomBootloader& rom() { return *rom_; }
    bool rom_active() const { return line_->rom_owns(); }
    // Every change of what the core runs, in order; Go and Reset are reported with the core already
    // reset, before it runs an instruction.
    std::function<void(const BoardEvent&)> on_event;

    // Run until virtual time reaches `cycle` (or the bootloader is entered, or halt() is called from a
    // hook). After the bootloader entry the CPU stays there and the peripherals go on in time.
    StopReason run_until(Cycles cycle);
    StopReason run_for_seconds(double s);
    // Run until `done()` holds, checked whenever a byte arrives at the host and every 100 us of virtual
    // time, or `timeout_s` of virtual time passed. True when done() held.
    bool run_until(const std::function<bool()>& done, double timeout_s);
    // Run from reset until the firmware's boot has finished (kel_boot_done set, main idling); returns
    // the virtual seconds of that instant. Throws std::runtime_error after timeout_s.
    double boot(double timeout_s = 10.0);
    bool boot_done() const;
    // Calls a function of the image from the code running now (thread mode, typically main's idle
    // loop), as a BL would: R0-R3 from `args`, LR the present PC. Runs until it returns there or
    // `timeout_s` passes (std::runtime_error); returns R0.
    std::uint32_t call(const std::string& function, std::initializer_list<std::uint32_t> args,
                       double timeout_s = 1.0);
    // From a hook: stop the current run after the current block.
    void halt() { cpu_.halt(); }

    // Host end of the serial line. send() starts the frame at the next free instant of the line (not
    // before now) at the port's bit time; send_at() at a chosen cycle. Both return the frame's end.
    // While the ROM bootloader owns the line the frame goes to it instead, at the host's rate
    // (BoardOptions::host_baud); each byte reaches it at its stop bit's end, and each answer byte ends
    // one frame after the byte that caused it (or after the previous answer).
    Cycles send(std::uint8_t byte);
    Cycles send(const std::string& bytes);
    Cycles send_at(std::uint8_t byte, Cycles start);
    // The next instant a host frame can start (not before now): send() queues a frame from there.
    Cycles host_line_free_at() const;
    const std::vector<ReceivedByte>& received() const { return received_; }
    std::string received_text() const;
    void clear_received() { received_.clear(); }
    // Called for every byte the host receives, at its end.
    std::function<void(const ReceivedByte&)> on_receive;

    // Every completed TIM3 period with which channels reach their pins.
    void on_pwm_period(std::function<void(const PwmPeriod&, const PwmRouting&)> f) {
        pwm_listeners_.push_back(std::move(f));
    }

    // Every falling edge of a TIM3 output on its pin, told at its own cycle (the board stops there
    // while someone listens): a pulse's width is known from the moment it ends.
    void on_pwm_fall(std::function<void(const PwmFall&)> f) { fall_listeners_.push_back(std::move(f)); }

    // A debugger on the debug port (nullptr: none): asked between run slices whether to halt, and handed
    // the halted core at breakpoints, watchpoints, steps, faults and its own halts.
    void set_debug_agent(DebugAgent* agent) { debug_ = agent; }
    // A logic analyser (sim/board/board_probe.cpp) on the GPIO `lines`, USART1's pins, TIM3's outputs
    // and the exceptions; set once, before the run. It costs nothing while none is set.
    void set_pin_probe(PinProbe* probe, const std::vector<std::pair<Port, unsigned>>& lines);

    // The bootloader entry, once it happened.
    const std::optional<BootloaderState>& bootloader() const { return bootloader_; }

    // Time.
    Cycles now() const { return clock_.now(); }
    double seconds() const { return clock_.seconds(); }
    double seconds(Cycles c) const { return clock_.seconds(c); }
    Cycles cycles_for(double s) const { return clock_.cycles_for(s); }

    // Memory and symbols of the image.
    const ElfImage& image() const { return image_; }
    const ImageContract& contract() const { return contract_; }
    std::uint32_t symbol(const std::string& name) const { return image_.address_of(name); }
    std::uint32_t read_u32(std::uint32_t address) const { return cpu_.read32(address); }
    std::uint16_t read_u16(std::uint32_t address) const;
    std::uint8_t read_u8(std::uint32_t address) const;
    float read_float(std::uint32_t address) const;
    float read_float(const std::string& name, std::uint32_t byte_offset = 0) const {
        return read_float(symbol(name) + byte_offset);
    }
    std::uint32_t read_u32(const std::string& name, std::uint32_t byte_offset = 0) const {
        return read_u32(symbol(name) + byte_offset);
    }

    // The models.
    Clock& clock() { return clock_; }
    Cpu& cpu() { return cpu_; }
    const Cpu& cpu() const { return cpu_; }
    Rcc& rcc() { return rcc_; }
    FlashInterface& flash_interface() { return flash_if_; }
    Gpio& gpio(Port p) { return *gpios_[static_cast<unsigned>(p)]; }
    Gpio& gpioa() { return gpio(Port::A); }
    Gpio& gpiob() { return gpio(Port::B); }
    Gpio& gpiod() { return gpio(Port::D); }
    Tim3& tim3() { return tim3_; }
    Usart& usart1() { return usart_; }
    Scs& scs() { return scs_; }
    Mpu6050& mpu() { return *mpu_; }
    I2cSlave& mpu_bus() { return *mpu_bus_; }
    I2cBusLog& i2c_log() { return i2c_log_; }
    I2cTimingMonitor& i2c_monitor() { return i2c_monitor_; }
    ImuSource& imu() { return *imu_; }

  private:
    // CpuEnvironment
    Cycles next_event() override;
    void sync(Cycles now) override;
    AccessEffect after_access(Peripheral& p) override;
    int exception_to_take() override { return scs_.exception_to_take(); }
    void exception_entered(int e) override {
        scs_.activate(e);
        if (probe_) [[unlikely]]
            probe_->exception(e, true, clock_.ns(clock_.now()));
    }
    void exception_returned(int e) override;
    std::uint32_t vtor() override { return scs_.vtor(); }
    bool stack_align_8() override { return scs_.scb().stkalign(); }

    void reset_held(Bus bus, unsigned bit, bool held);  // RCC's reset bit `bit` of `bus` changed
    bool clocked(const BoardPart& p) const;             // by RCC's enable and reset bits now
    void update_clocks();
    void debug_halt(const DebugStop& why);  // hands the core to the debugger, then sets how it goes on
    void record_bootloader();
    PwmRouting pwm_routing();
    void advance_idle(Cycles until);  // peripherals only (the core is in the ROM or locked up)
    bool core_parked() const { return line_->rom_owns() || locked_up_.has_value(); }
    void system_reset(bool boot0);
    // Core reset to the table at `vector_table`, then `started` is reported (the core's state is the
    // new one), then a lock-up when its reset vector cannot run.
    void start_core(std::uint32_t vector_table, const BoardEvent& started);
    void enter_rom();
    void apply_rom_request();
    void deliver(std::uint8_t byte, Cycles end);
    void emit_event(BoardEvent e);

    Clock clock_;
    ElfImage image_;
    Cpu cpu_;
    Rcc rcc_;
    FlashInterface flash_if_;
    std::array<std::unique_ptr<Gpio>, 4> gpios_;
    Tim3 tim3_;
    Usart usart_;
    Scs scs_;
    Dbgmcu dbgmcu_;
    std::vector<BoardPart> parts_;
    std::vector<const Peripheral*> eventless_;  // the parts whose accesses move no event
    std::unique_ptr<ConstantImuSource> own_imu_;
    ImuSource* imu_ = nullptr;
    I2cTimingMonitor i2c_monitor_;
    I2cBusLog i2c_log_;
    std::unique_ptr<Mpu6050> mpu_;
    std::unique_ptr<I2cSlave> mpu_bus_;

    ImageContract contract_;
    bool boot_flag_cleared_ = false;  // the flag read 0 since the core last started (SRAM keeps it)

    BootMemory rom_memory_;
    std::unique_ptr<RomBootloader> rom_;
    std::unique_ptr<SerialLine> line_;
    bool boot0_ = false;
    enum class RomRequest { None, Go, Reset };
    RomRequest rom_request_ = RomRequest::None;
    std::uint32_t go_address_ = 0;
    std::optional<std::string> locked_up_;
    bool reset_requested_ = false;
    std::vector<ReceivedByte> received_;
    std::vector<std::function<void(const PwmPeriod&, const PwmRouting&)>> pwm_listeners_;
    std::vector<std::function<void(const PwmFall&)>> fall_listeners_;
    std::optional<BootloaderState> bootloader_;
    const std::function<bool()>* waiting_ = nullptr;

    DebugAgent* debug_ = nullptr;
    class ProbeTap;
    std::unique_ptr<PinDevice> probe_tap_;  // a ProbeTap
    PinProbe* probe_ = nullptr;
};

}  // namespace sim
