// The CPU's bus: dispatch of loads and stores to the peripheral models by address, and the SRAM and
// peripheral bit-band aliases.
#include <algorithm>
#include <cstring>

#include "sim/core/bitband.hpp"
#include "sim/core/cpu.hpp"
#include "sim/core/unicorn_glue.hpp"

namespace sim {

using unicorn::check;
using unicorn::kPageSize;

namespace {

// Sentinel bit number: the access is to the whole register, not through an alias word.
constexpr unsigned kWholeRegister = 32;

// The register (and bit) a CPU access at `address` reaches: a peripheral alias word stands for one
// bit of a peripheral register.
struct BusTarget {
    // The real register address, already translated when the access came through an alias word.
    std::uint32_t address;
    // 0 to 31 for an alias access, or kWholeRegister, which no real bit number can equal.
    unsigned bit;
};
// The subtraction is unsigned, so an address below the alias region wraps to a huge offset and
// fails the same single range test as one above it. The region is 32 times the peripheral span
// because each register byte has 8 bits and each bit gets a 4-byte alias word.
BusTarget bus_target(std::uint32_t address, std::uint32_t periph_span) {
    const std::uint32_t alias_offset = address - kPeriphBitBandBase;
    if (alias_offset >= periph_span * 32) return {address, kWholeRegister};
    const BitBandBit b = bitband_bit(alias_offset);
    return {kPeriphBase + b.word_offset, b.bit};
}

// Unicorn passes callbacks an offset from the start of the mapping, so each callback adds its
// region's base back before handing a full address to the Cpu.
std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    return static_cast<Cpu*>(user)->on_read(kPeriphBase + static_cast<std::uint32_t>(off), size);
}
void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_write(kPeriphBase + static_cast<std::uint32_t>(off), size, v);
}
std::uint64_t bitband_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    return static_cast<Cpu*>(user)->on_read(kPeriphBitBandBase + static_cast<std::uint32_t>(off), size);
}
void bitband_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_write(kPeriphBitBandBase + static_cast<std::uint32_t>(off), size, v);
}
// The SRAM alias handlers take the bare offset and drop the size, since an alias word stands for
// one bit whatever the access width.
std::uint64_t sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* user) {
    return static_cast<Cpu*>(user)->on_sram_bitband_read(static_cast<std::uint32_t>(off));
}
void sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* user) {
    static_cast<Cpu*>(user)->on_sram_bitband_write(static_cast<std::uint32_t>(off), v);
}
// A page outside the dense window (templates: Cpu::PageCtx is private to the Cpu).
template <class Page>
std::uint64_t page_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    // One pair of callbacks serves every such page, so the context has to supply both the Cpu and
    // the page's base.
    auto* c = static_cast<Page*>(user);
    return c->cpu->on_read(c->base + static_cast<std::uint32_t>(off), size);
}
template <class Page>
void page_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
    auto* c = static_cast<Page*>(user);
    c->cpu->on_write(c->base + static_cast<std::uint32_t>(off), size, v);
}

}  // namespace

// Unicorn keeps `this` as the callback argument, so the Cpu must stay at the same address for as
// long as uc_ can run.
void Cpu::map_bus() {
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSpan, periph_read, this, periph_write, this),
          "map peripherals");
    check(uc_mmio_map(uc_, kPeriphBitBandBase, kPeriphSpan * 32, bitband_read, this, bitband_write, this),
          "map peripheral bit-band");
    check(uc_mmio_map(uc_, kSramBitBandBase, kSramSize * 32, sram_bb_read, this, sram_bb_write, this),
          "map SRAM bit-band");
}

void Cpu::map_page(std::uint32_t page) {
    // Two peripherals may share a page. Unicorn refuses to map a range twice, so the second
    // request returns here and uses the existing mapping.
    if (std::find(mapped_pages_.begin(), mapped_pages_.end(), page) != mapped_pages_.end()) return;
    // Unicorn holds the raw pointer to this context. Owning it through unique_ptr keeps its
    // address fixed when page_contexts_ grows.
    auto ctx = std::make_unique<PageCtx>(PageCtx{this, page});
    check(uc_mmio_map(uc_, page, kPageSize, page_read<PageCtx>, ctx.get(), page_write<PageCtx>, ctx.get()),
          "map peripheral page");
    page_contexts_.push_back(std::move(ctx));
    mapped_pages_.push_back(page);
}

// Only the pointer is stored, so the peripheral must outlive its use by the Cpu.
void Cpu::attach(Peripheral& p) {
    all_.push_back(&p);
    const std::uint32_t b = p.base(), e = p.base() + p.span();
    if (b >= kPeriphBase && e <= kPeriphBase + kPeriphSpan) {
        // The window is indexed in 1 KiB slots, and a peripheral fills each slot it touches. One
        // at offset 0x800 with span 0x500 ends at 0xD00 and takes slots 2 and 3. A slot holds one
        // model, so a later attach to the same slot replaces the earlier entry.
        for (std::uint32_t a = b & ~0x3FFu; a < e; a += 0x400)
            periph_slots_[(a - kPeriphBase) / 0x400] = {&p, b, p.span()};
        return;
    }
    others_.push_back(&p);
    for (std::uint32_t pg = b & ~(kPageSize - 1); pg < e; pg += kPageSize) map_page(pg);
}

// Expects a real register address, so alias addresses must pass through bus_target first. Returns
// null where no model answers.
Peripheral* Cpu::find(std::uint32_t a) const {
    if (a - kPeriphBase < kPeriphSpan) {
        const PeriphSlot& s = periph_slots_[(a - kPeriphBase) / 0x400];
        // A slot can be wider than its model, so the exact bounds are still tested. In the example
        // of 0x800 with span 0x500, offset 0xD00 falls in slot 3 but finds nothing.
        return s.model && a >= s.base && a - s.base < s.span ? s.model : nullptr;
    }
    for (Peripheral* p : others_)
        if (a >= p->base() && a - p->base() < p->span()) return p;
    return nullptr;
}

void Cpu::after_access(Peripheral& p) {
    ++stats_.bus_accesses;
    if (!env_) return;
    // The order of the two steps below matters: recomputing the stop after it was zeroed would
    // lose the request to stop.
    const CpuEnvironment::AccessEffect effect = env_->after_access(p);
    // Most accesses (the bit-banged sensor bus) move no event: the stop computed before still holds.
    if (effect.events_moved) stop_at_ = std::min(deadline_, env_->next_event());
    // A halt() from the access (a reset request) keeps its stop after this block.
    if (effect.take || debug_stop_ || halt_) stop_at_ = 0;
}

// A model's access, with what it throws turned into a fault at the accessing instruction.
template <class Access>
auto Cpu::model_access(Peripheral& p, std::uint32_t address, std::uint32_t pc, Access access) {
    // Exceptions must not leave this function, because the caller further up is Unicorn's C code,
    // which cannot unwind them.
    try {
        return access();
    } catch (const UnmodelledRegister& e) {
        set_fault(std::string("unmodelled register: ") + e.what(), address, pc);
    } catch (const std::exception& e) {
        set_fault(std::string(p.name()) + ": " + e.what(), address, pc);
    }
    // After a fault a read yields 0. For a write the type is void and the expression is still
    // valid, so one template serves both.
    return decltype(access())();
}

std::uint32_t Cpu::bus_read(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t pc) {
    return model_access(p, address, pc, [&] { return p.read(address - p.base(), size); });
}

std::uint32_t Cpu::bus_read_bit(Peripheral& p, std::uint32_t address, unsigned bit, std::uint32_t pc) {
    return model_access(p, address, pc, [&] { return p.read_bit(address - p.base(), bit); });
}

void Cpu::bus_write(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t value,
                    std::uint32_t pc) {
    model_access(p, address, pc, [&] { p.write(address - p.base(), size, value); });
}

void Cpu::bus_write_bit(Peripheral& p, std::uint32_t address, unsigned bit, std::uint64_t stored,
                        std::uint32_t pc) {
    model_access(p, address, pc, [&] { p.write_bit(address - p.base(), bit, stored); });
}

std::uint64_t Cpu::on_read(std::uint32_t address, unsigned size) {
    std::uint32_t pc = 0;
    // The clock is set before the model runs, so the model sees the time of this access. The pc
    // obtained here is used for fault reports.
    const Cycles t = access_time(address, &pc);
    clock_.set_now(t);
    const BusTarget to = bus_target(address, kPeriphSpan);
    // The lookup uses the translated address, while faults report the address the program actually
    // used.
    Peripheral* p = find(to.address);
    if (!p) {
        set_fault("read outside the modelled map", address, pc);
        return 0;
    }
    // An alias load reads the whole register (the bus does the same on the chip).
    const bool alias = to.bit != kWholeRegister;
    const std::uint32_t v =
        alias ? bus_read_bit(*p, to.address, to.bit, pc) : bus_read(*p, to.address, size, pc);
    // An alias access is checked as a 4-byte access to the real register, so a watch on the
    // register also catches accesses through its alias.
    if (!watches_on_bus_.empty()) [[unlikely]]
        watch_check(to.address, alias ? 4 : size, false);
    // Only a read of a skippable register keeps a poll going. Reading another modelled register
    // ends it, as does any write through on_write.
    if (p->skippable_poll(to.address - p->base())) {
        poll_read(address, pc, v, t);
    } else {
        poll_valid_ = false;
    }
    after_access(*p);
    return v;
}

void Cpu::on_write(std::uint32_t address, unsigned size, std::uint64_t value) {
    std::uint32_t pc = 0;
    const Cycles t = access_time(address, &pc);
    clock_.set_now(t);
    // Cleared before the lookup, so even a write that faults ends the poll.
    poll_valid_ = false;
    const BusTarget to = bus_target(address, kPeriphSpan);
    const bool alias = to.bit != kWholeRegister;
    Peripheral* p = find(to.address);
    if (!p) {
        set_fault(alias ? "bit-band write outside the modelled map" : "write outside the modelled map",
                  address, pc);
        return;
    }
    if (alias) {
        bus_write_bit(*p, to.address, to.bit, value, pc);  // a read-modify-write of the whole register
    } else {
        bus_write(*p, to.address, size, static_cast<std::uint32_t>(value), pc);
    }
    after_access(*p);
    if (!watches_on_bus_.empty()) [[unlikely]]
        watch_check(to.address, alias ? 4 : size, true);
}

std::uint32_t Cpu::sram_bit(std::uint32_t alias_offset) const {
    const BitBandBit b = bitband_bit(alias_offset);
    std::uint32_t w;
    // There is no bounds check here: the offset stays inside sram_ because the alias mapping is
    // exactly 32 times kSramSize.
    std::memcpy(&w, sram_.get() + b.word_offset, 4);
    return bit_of(w, b.bit);
}

// A read-modify-write of the containing word, which leaves the other 31 bits as they were.
void Cpu::set_sram_bit(std::uint32_t alias_offset, std::uint64_t value) {
    const BitBandBit b = bitband_bit(alias_offset);
    std::uint8_t* word = sram_.get() + b.word_offset;
    std::uint32_t w;
    std::memcpy(&w, word, 4);
    w = with_bit(w, b.bit, value);
    std::memcpy(word, &w, 4);
}

// Unlike on_read, this path does not set the clock, count a bus access or recompute the stop.
std::uint64_t Cpu::on_sram_bitband_read(std::uint32_t alias_offset) {
    if (!watches_in_sram_.empty()) [[unlikely]]
        watch_check(kSramBase + bitband_bit(alias_offset).word_offset, 4, false);
    return sram_bit(alias_offset);
}

// The watch is checked before the bit changes, whereas on_write checks after the model has taken
// the value.
void Cpu::on_sram_bitband_write(std::uint32_t alias_offset, std::uint64_t value) {
    if (!watches_in_sram_.empty()) [[unlikely]]
        watch_check(kSramBase + bitband_bit(alias_offset).word_offset, 4, true);
    set_sram_bit(alias_offset, value);
}

}  // namespace sim
