#include "arm_cpu.h"

#include <cstring>
#include <stdexcept>

namespace {
struct Region {
    uint32_t base, size;
};
constexpr Region kRegions[] = {
    {0x08000000, 512 * 1024},  // flash
    {0x1FFFF000, 0x1000},      // system memory: bootloader words and the return trap
    {0x20000000, 64 * 1024},   // SRAM
    {0x40000000, 0x30000},     // APB1, APB2, AHB peripherals
    {0x42000000, 0x600000},    // peripheral bit-band alias words
    {0xE000E000, 0x1000},      // system control space
};
}  // namespace

ArmCpu::ArmCpu(const sim::ElfImage& image) : image_(image) {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        error_ = "uc_open failed";
        return;
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    for (const auto& r : kRegions) {
        if (uc_mem_map(uc_, r.base, r.size, UC_PROT_ALL) != UC_ERR_OK) error_ = "uc_mem_map failed";
    }
    uc_hook_add(uc_, &write_hook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&mem_write_hook), this, 1, 0);
    uc_hook_add(uc_, &read_hook_, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&mem_read_hook), this, 1, 0);
    reset();
}

ArmCpu::~ArmCpu() {
    if (uc_ != nullptr) uc_close(uc_);
}

void ArmCpu::reset(uint8_t ram_fill) {
    for (const auto& r : kRegions) {
        std::vector<uint8_t> fill(r.size,
                                  r.base == 0x20000000 ? ram_fill : (r.base == 0x08000000 ? 0xFF : 0));
        uc_mem_write(uc_, r.base, fill.data(), fill.size());
    }
    for (const auto& seg : image_.segments()) {
        if (seg.bytes.empty()) continue;
        uc_mem_write(uc_, seg.load_address, seg.bytes.data(), seg.bytes.size());
    }
    tx.clear();
}

void ArmCpu::load_ram_image() {
    const auto data = image_.section(".data");
    const uint32_t sidata = addr("_sidata");
    if (data && data->size != 0) {
        auto bytes = read_bytes(sidata, data->size);
        uc_mem_write(uc_, data->address, bytes.data(), bytes.size());
    }
    const auto bss = image_.section(".bss");
    if (bss && bss->size != 0) {
        std::vector<uint8_t> zero(bss->size, 0);
        uc_mem_write(uc_, bss->address, zero.data(), zero.size());
    }
}

uint32_t ArmCpu::addr(const std::string& symbol) const {
    auto s = image_.symbol(symbol);
    if (!s) throw std::runtime_error("no symbol " + symbol);
    return s->value;
}

bool ArmCpu::run(uint32_t from, uint32_t until, uint64_t max_instructions) {
    lowest_write = 0xFFFFFFFF;
    highest_write = 0;
    uc_err err = uc_emu_start(uc_, from | 1u, until & ~1u, 0, max_instructions);
    if (err != UC_ERR_OK) {
        error_ = std::string("emulation stopped: ") + uc_strerror(err) + " at pc " +
                 std::to_string(reg(UC_ARM_REG_PC));
        return false;
    }
    if ((reg(UC_ARM_REG_PC) & ~1u) != (until & ~1u)) {
        error_ = "did not reach the end within the instruction budget";
        return false;
    }
    return true;
}

uint32_t ArmCpu::call(const std::string& name, std::vector<uint32_t> args, std::vector<uint32_t> stacked,
                      uint64_t max_instructions) {
    uint32_t sp = kStackTop - 0x400;
    sp -= static_cast<uint32_t>(stacked.size() * 4);
    sp &= ~7u;
    for (size_t n = 0; n < stacked.size(); n++) write32(sp + static_cast<uint32_t>(n * 4), stacked[n]);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, kReturnTrap | 1u);
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (size_t n = 0; n < args.size() && n < 4; n++) set_reg(regs[n], args[n]);
    if (!run(addr(name), kReturnTrap, max_instructions)) return 0xDEADBEEF;
    return reg(UC_ARM_REG_R0);
}

uint32_t ArmCpu::read32(uint32_t address) {
    uint32_t v = 0;
    uc_mem_read(uc_, address, &v, 4);
    return v;
}
uint16_t ArmCpu::read16(uint32_t address) {
    uint16_t v = 0;
    uc_mem_read(uc_, address, &v, 2);
    return v;
}
uint8_t ArmCpu::read8(uint32_t address) {
    uint8_t v = 0;
    uc_mem_read(uc_, address, &v, 1);
    return v;
}
float ArmCpu::readf(uint32_t address) {
    uint32_t v = read32(address);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
void ArmCpu::write32(uint32_t address, uint32_t value) {
    uc_mem_write(uc_, address, &value, 4);
}
void ArmCpu::write16(uint32_t address, uint16_t value) {
    uc_mem_write(uc_, address, &value, 2);
}
void ArmCpu::writef(uint32_t address, float value) {
    uint32_t v;
    std::memcpy(&v, &value, 4);
    write32(address, v);
}
std::vector<uint8_t> ArmCpu::read_bytes(uint32_t address, size_t n) {
    std::vector<uint8_t> out(n);
    uc_mem_read(uc_, address, out.data(), n);
    return out;
}
uint32_t ArmCpu::reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}
void ArmCpu::set_reg(int id, uint32_t value) {
    uc_reg_write(uc_, id, &value);
}

void ArmCpu::mem_write_hook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
    auto* self = static_cast<ArmCpu*>(user);
    const auto a = static_cast<uint32_t>(address);
    if (a == 0x40013804) self->tx.push_back(static_cast<char>(value & 0xFF));  // USART1->DR
    if (a >= 0x20000000 && a < 0x20010000) {
        if (a < self->lowest_write) self->lowest_write = a;
        if (a + size - 1 > self->highest_write) self->highest_write = a + size - 1;
    }
    if (self->on_write) self->on_write(a, static_cast<uint32_t>(value), size);
}

void ArmCpu::mem_read_hook(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    auto* self = static_cast<ArmCpu*>(user);
    if (static_cast<uint32_t>(address) == self->counted_) self->reads_++;
}
