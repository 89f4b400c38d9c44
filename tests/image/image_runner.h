// Runs single functions of the built image on the board's CPU core (sim::Cpu) whose peripheral and
// system-control areas are plain memory: enough to call a function and look at what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/image.hpp"
#include "sim/core/cpu.hpp"

namespace rigtest {

class ImageRunner {
  public:
    static constexpr uint32_t kReturnTrap = 0x1FFFF800;  // a call returns here
    static constexpr uint32_t kStackTop = 0x20010000;

    explicit ImageRunner(const rig::elf::ElfImage& image);
    ~ImageRunner();
    ImageRunner(const ImageRunner&) = delete;
    ImageRunner& operator=(const ImageRunner&) = delete;

    // Flash from the image's load segments; RAM filled with fill; peripherals and system memory zeroed.
    void reset(uint8_t ram_fill = 0);
    // Places .data and .bss as the start-up would leave them.
    void load_ram_image();

    // Calls the function at symbol name with up to four core-register arguments and words pushed
    // on the stack. Returns r0. Stops after max_cycles of virtual time (the call then fails).
    uint32_t call(const std::string& name, std::vector<uint32_t> args = {},
                  std::vector<uint32_t> stacked = {}, uint64_t max_cycles = 40000000);
    // Runs from an address until another is reached.
    bool run(uint32_t from, uint32_t until, uint64_t max_cycles = 40000000);

    uint32_t addr(const std::string& symbol) const;
    uint32_t read32(uint32_t address);
    uint16_t read16(uint32_t address);
    uint8_t read8(uint32_t address);
    float readf(uint32_t address);
    void write32(uint32_t address, uint32_t value);
    void write16(uint32_t address, uint16_t value);
    void writef(uint32_t address, float value);
    std::vector<uint8_t> read_bytes(uint32_t address, size_t n);
    uint32_t reg(sim::Reg r) { return cpu_.reg(r); }
    void set_reg(sim::Reg r, uint32_t value) { cpu_.set_reg(r, value); }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Bytes written to USART1->DR.
    std::string tx;
    // Counts the CPU's reads of one peripheral word.
    void count_reads(uint32_t address);
    unsigned reads() const;
    // Lowest and highest RAM address written since the last call started (for stack-frame checks).
    uint32_t lowest_write = 0, highest_write = 0;
    // Every CPU store, at the address the instruction names (bit-band alias words included).
    std::function<void(uint32_t address, uint32_t value, int size)> on_write;

  private:
    class PlainRegisters;
    void access(uint32_t address, void* data, uint32_t n, bool write);

    const rig::elf::ElfImage& image_;
    sim::Clock clock_;
    sim::Cpu cpu_;
    std::unique_ptr<PlainRegisters> periph_, scs_;
    std::string error_;
};

// A suite on the built image, read once per test program; a test fails at once when it is missing.
class ImageSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { image = kel_image(&why); }
    void SetUp() override { ASSERT_NE(image, nullptr) << why; }
    static inline const rig::elf::ElfImage* image = nullptr;
    static inline std::string why;
};

// The same with a fresh runner for each test.
class ImageRunnerSuite : public ImageSuite {
  protected:
    void SetUp() override {
        ImageSuite::SetUp();
        if (HasFatalFailure()) return;
        cpu = std::make_unique<ImageRunner>(*image);
        ASSERT_TRUE(cpu->ok()) << cpu->error();
    }
    std::unique_ptr<ImageRunner> cpu;
};

}  // namespace rigtest
