// Runs single functions of the built image on an emulated Cortex-M3 whose peripheral and system
// areas are plain memory: enough to call a function and look at what it wrote.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kel_image.h"

class ArmCpu {
  public:
    static constexpr uint32_t kReturnTrap = 0x1FFFF800;  // a call returns here
    static constexpr uint32_t kStackTop = 0x20010000;

    explicit ArmCpu(const sim::ElfImage& image);
    ~ArmCpu();
    ArmCpu(const ArmCpu&) = delete;
    ArmCpu& operator=(const ArmCpu&) = delete;

    // Flash from the image's load segments; RAM filled with fill; peripherals zeroed.
    void reset(uint8_t ram_fill = 0);
    // Places .data and .bss as the start-up would leave them.
    void load_ram_image();

    // Calls the function at symbol name with up to four core-register arguments and words pushed
    // on the stack. Returns r0. Stops after max_instructions (the call then fails).
    uint32_t call(const std::string& name, std::vector<uint32_t> args = {},
                  std::vector<uint32_t> stacked = {}, uint64_t max_instructions = 20000000);
    // Runs from an address until another is reached.
    bool run(uint32_t from, uint32_t until, uint64_t max_instructions = 20000000);

    uint32_t addr(const std::string& symbol) const;
    uint32_t read32(uint32_t address);
    uint16_t read16(uint32_t address);
    uint8_t read8(uint32_t address);
    float readf(uint32_t address);
    void write32(uint32_t address, uint32_t value);
    void write16(uint32_t address, uint16_t value);
    void writef(uint32_t address, float value);
    std::vector<uint8_t> read_bytes(uint32_t address, size_t n);
    uint32_t reg(int id);
    void set_reg(int id, uint32_t value);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Bytes written to USART1->DR.
    std::string tx;
    // Read hook on one word address, counting reads.
    void count_reads(uint32_t address) {
        counted_ = address;
        reads_ = 0;
    }
    unsigned reads() const { return reads_; }
    // Lowest and highest RAM address written since the last call started (for stack-frame checks).
    uint32_t lowest_write = 0, highest_write = 0;
    std::function<void(uint32_t address, uint32_t value, int size)> on_write;

  private:
    static void mem_write_hook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                               void* user);
    static void mem_read_hook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user);
    const sim::ElfImage& image_;
    uc_engine* uc_ = nullptr;
    uc_hook write_hook_{}, read_hook_{};
    std::string error_;
    uint32_t counted_ = 0;
    unsigned reads_ = 0;
};
