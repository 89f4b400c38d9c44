#pragma once
// The emulated rig board: the STM32F103 (CPU, memory, RCC, flash interface, GPIOA..D, TIM3, USART1,
// SysTick/NVIC/SCB) running a firmware image, the MPU6050 on PB14 (SDA) / PB15 (SCL) with the bus
// pull-ups, and the host end of the serial line on USART1.
//
// Everything runs on one virtual clock in core cycles (see sim/core/cpu.hpp for the cycle model and
// the busy-poll skip). Runs are cut into slices of at most 1 ms of virtual time so that time-driven
// observers (PWM periods, received bytes) are told about what happened in good time.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/clock.hpp"
#include "sim/core/cpu.hpp"
#include "sim/core/elf_image.hpp"
#include "sim/devices/imu_source.hpp"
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
    ImuSource* imu = nullptr;              // what the sensor senses; nullptr = still and level
    std::uint32_t rom_stack = 0x20000200;  // system memory word 0: the ROM bootloader's stack
    std::uint32_t rom_entry = 0x1FFFF021;  // system memory word 1: its entry (Thumb)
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

// Which TIM3 channels reach their pins (PA6, PA7, PB0, PB1 configured as alternate-function outputs).
using PwmRouting = std::array<bool, 4>;

class Board : private CpuEnvironment {
  public:
    static constexpr unsigned kUsart1Irq = 37, kTim3Irq = 29;

    explicit Board(const BoardOptions& options);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // System reset: every model and the core (SRAM keeps its contents, as on the chip).
    void reset();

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
    Cycles send(std::uint8_t byte);
    Cycles send(const std::string& bytes);
    Cycles send_at(std::uint8_t byte, Cycles start);
    const std::vector<ReceivedByte>& received() const { return received_; }
    std::string received_text() const;
    void clear_received() { received_.clear(); }
    // Called for every byte the host receives, at its end.
    std::function<void(const ReceivedByte&)> on_receive;

    // Every completed TIM3 period with which channels reach their pins.
    void on_pwm_period(std::function<void(const PwmPeriod&, const PwmRouting&)> f) {
        pwm_listeners_.push_back(std::move(f));
    }

    // The bootloader entry, once it happened.
    const std::optional<BootloaderState>& bootloader() const { return bootloader_; }

    // Time.
    Cycles now() const { return clock_.now(); }
    double seconds() const { return clock_.seconds(); }
    double seconds(Cycles c) const { return clock_.seconds(c); }
    Cycles cycles_for(double s) const { return clock_.cycles_for(s); }

    // Memory and symbols of the image.
    const ElfImage& image() const { return image_; }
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
    ImuSource& imu() { return *imu_; }

  private:
    // CpuEnvironment
    Cycles next_event() override;
    void sync(Cycles now) override;
    bool after_access(Peripheral& p) override;
    int exception_to_take() override { return scs_.exception_to_take(); }
    void exception_entered(int e) override { scs_.activate(e); }
    void exception_returned(int e) override;
    std::uint32_t vtor() override { return scs_.vtor(); }
    bool stack_align_8() override { return scs_.scb().stkalign(); }

    void refresh_irq_lines();
    void record_bootloader();
    void advance_idle(Cycles until);  // peripherals only (the core is in the ROM stand-in)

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
    std::unique_ptr<ConstantImuSource> own_imu_;
    ImuSource* imu_ = nullptr;
    std::unique_ptr<Mpu6050> mpu_;

    std::uint32_t boot_flag_ = 0;
    bool have_boot_flag_ = false;
    bool reset_requested_ = false;
    std::vector<ReceivedByte> received_;
    std::vector<std::function<void(const PwmPeriod&, const PwmRouting&)>> pwm_listeners_;
    std::optional<BootloaderState> bootloader_;
    const std::function<bool()>* waiting_ = nullptr;
};

}  // namespace sim
