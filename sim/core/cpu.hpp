#pragma once
// The Cortex-M3 core of the emulated board: Unicorn's CPU model, the memory map, the bus to the
// peripheral models, virtual time and exception entry and return.
//
// Memory map:
//   flash      0x08000000, 512 KB, read and execute only for the CPU (a store is a Fault); the
//              host side programs it through write_flash() (the ROM bootloader model does)
//   system     0x1FFFF000, 2 KB ROM stand-in (word 0: its stack, word 1: its entry) and the option
//              bytes at 0x1FFFF800; set from the host side with write_system_memory()
//   SRAM       0x20000000, 64 KB
//   SRAM bit-band alias 0x22000000 and peripheral bit-band alias 0x42000000: a word per bit,
//              alias = base + (address - region) * 32 + bit * 4; a load gives 0 or 1, a store sets or
//              clears the bit by a read-modify-write of the register (the bus does the same on the chip)
//   peripherals attached with attach(), dispatched by address; everything else is unmapped.
// An access to an unmapped address, to a register a model does not implement, or reaching the address
// given to set_default_handler() stops the run with a sim::Fault naming the address and the PC.
//
// Time: cycles are counted per translated block from the cycle model in sim/core/block_timing.hpp, with
// the flash wait states and prefetch given by set_flash_timing() (the board passes FLASH_ACR). A block's
// cycles are added when it starts; a memory-mapped access inside it happens at the block's start plus
// the cycles of the instructions before the accessing one (found by decoding the block and matching
// the accessed address against each load/store's effective address from the register values).
//
// Busy-poll skip: when the same instruction reads the same register of a model that calls it a
// skippable poll (Peripheral::skippable_poll) twice in a row, with no other bus access between, and
// gets the same value, virtual time jumps forward to the earliest next event of all models and of the
// host side (Environment::next_event), capped at the run's deadline. Nothing changes in between by
// definition of next_event, so the skipped iterations would have read the same value.
//
// Idle skip: a block that is one branch to itself (main's `b .`) can only be left by an exception, and
// exceptions are taken where a run slice stops (the next event or the deadline). Once the loop has
// turned twice in a row, so that each further turn costs the same, time jumps to the first turn at or
// after the slice's stop, where the loop would have been stopped turn by turn. Off while a watch, a
// breakpoint or a single step sits on the loop, which must see every turn.
//
// Exceptions: Unicorn models no NVIC. Before each run slice the CPU asks the environment for an
// exception to take; entry pushes the 8-word frame (R0-R3, R12, LR, return address, xPSR) on the main
// stack (8-byte aligned with xPSR bit 9 set when CCR.STKALIGN is set and SP was not), sets IPSR, sets
// LR to EXC_RETURN (0xFFFFFFF9 from thread mode, 0xFFFFFFF1 when nested) and starts the vector read
// from VTOR. The handler's return to EXC_RETURN raises an exception-exit in Unicorn, which the CPU
// catches to unstack the frame and resume the interrupted code.
//
// Sources, one concern each: cpu.cpp (Unicorn set-up, memories, registers, reset, the run loop),
// cpu_bus.cpp (peripheral dispatch and the bit-band aliases), cpu_timing.cpp (block cycles and the
// time of each access), cpu_skips.cpp (watches, the leaf-call and busy-poll skips),
// cpu_exceptions.cpp (exception entry and return, CPU faults). Unicorn's own types and register ids
// stay in those sources (sim/core/unicorn_glue.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/chip/memory_map.hpp"
#include "common/elf/elf_image.hpp"
#include "sim/core/address_filter.hpp"
#include "sim/core/block_timing.hpp"
#include "sim/core/clock.hpp"
#include "sim/core/debug.hpp"
#include "sim/core/fault.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/thumb.hpp"

struct uc_struct;

namespace sim {

// The chip's memory map, shared with the host tool, under the names the board's code uses.
using rig::chip::kFlashBase, rig::chip::kFlashSize, rig::chip::kFlashPageSize;
using rig::chip::kOptionBytesBase, rig::chip::kOptionBytesSize;
using rig::chip::kPeriphBase, rig::chip::kPeriphBitBandBase;
using rig::chip::kSramBase, rig::chip::kSramSize, rig::chip::kSramBitBandBase;
using rig::chip::kSystemMemoryBase, rig::chip::kSystemMemorySize;
using rig::elf::ElfImage;

// Core registers a caller may read or set (R13 is SP, the current stack pointer).
enum class Reg : std::uint8_t {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    IPSR,
    MSP,
    PRIMASK,
    CONTROL,
    PSP,
    BASEPRI,
    FAULTMASK,
    Count
};

// What the CPU needs from the board around it: time events, and the NVIC's decisions.
class CpuEnvironment {
  public:
    virtual ~CpuEnvironment() = default;
    // Earliest cycle at which any model (or the host side) changes state by itself.
    virtual Cycles next_event() = 0;
    // Bring every model up to `now` and refresh the interrupt lines (called when a run slice stops).
    virtual void sync(Cycles now) = 0;
    // A bus access to `p` just happened: refresh the interrupt lines that depend on it.
    struct AccessEffect {
        bool take = false;         // an exception may now have to be taken (stop after this block)
        bool events_moved = true;  // next_event() may differ from before the access
    };
    virtual AccessEffect after_access(Peripheral& p) = 0;
    // Exception number to take now (0 for none), given the exceptions active in the NVIC.
    virtual int exception_to_take() = 0;
    virtual void exception_entered(int exception) = 0;
    virtual void exception_returned(int exception) = 0;
    virtual std::uint32_t vtor() = 0;
    virtual bool stack_align_8() = 0;
};

enum class StopReason {
    Deadline,           // virtual time reached the requested cycle
    BootloaderEntered,  // PC reached the entry word of system memory
    Halted,             // halt() was called (from a watch, a hook)
    Debug,              // a breakpoint, a data watchpoint or a single step (Cpu::debug_stop() says which)
};

struct BootloaderEntry {
    std::uint32_t msp = 0;
    std::uint32_t pc = 0;
    std::uint32_t ipsr = 0;  // the exception the core was in (53 = USART1 when entered from its handler)
    Cycles cycle = 0;
};

struct CpuStats {
    std::uint64_t blocks = 0;              // block starts counted
    std::uint64_t slices = 0;              // uc_emu_start calls
    std::uint64_t bus_accesses = 0;        // peripheral (and bit-band) accesses
    std::uint64_t unmatched_accesses = 0;  // accesses matching none of the loads and stores that could
                                           // have made them (timed at the first)
    std::uint64_t polls_skipped = 0;
    Cycles cycles_skipped = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t leaf_calls_skipped = 0;
    std::uint64_t idle_skips = 0;  // idle-loop jumps (see the idle skip above)
    Cycles idle_cycles_skipped = 0;
};

class Cpu {
  public:
    explicit Cpu(Clock& clock);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void set_environment(CpuEnvironment* env) { env_ = env; }

    // Bus: the model answers at base()..base()+span(). Models must outlive the CPU.
    void attach(Peripheral& p);

    // Memory. load() places each segment at its load address (flash, SRAM or system memory).
    void load(const ElfImage& image);
    void write_flash(std::uint32_t address, const void* data, std::uint32_t length);  // host side
    void write_system_memory(std::uint32_t address, const void* data, std::uint32_t length);
    const std::uint8_t* flash() const { return flash_.get(); }
    // The memories themselves, for models that reach them without the CPU (the ROM bootloader). The
    // arrays live as long as the Cpu and never move. After changing code through them, call
    // code_changed() before the CPU runs again.
    std::span<std::uint8_t> flash_bytes() { return {flash_.get(), kFlashSize}; }
    std::span<std::uint8_t> sram_bytes() { return {sram_.get(), kSramSize}; }
    std::span<const std::uint8_t> system_bytes() const { return {sysmem_.get(), kSystemMemorySize}; }
    std::span<const std::uint8_t> option_bytes() const {
        return {sysmem_.get() + (kOptionBytesBase - kSystemMemoryBase), kOptionBytesSize};
    }
    // Bytes [address, address + length) were changed behind the CPU's back: drop Unicorn's translated
    // blocks and our decoded blocks that overlap them, or the old code would run on.
    void code_changed(std::uint32_t address, std::uint32_t length);
    std::uint32_t read32(std::uint32_t address) const;  // flash, system memory or SRAM
    void write32(std::uint32_t address, std::uint32_t value);
    void read_memory(std::uint32_t address, void* out, std::uint32_t length) const;
    void write_memory(std::uint32_t address, const void* data, std::uint32_t length);

    // Reaching this address is a fault (the firmware's catch-all handler).
    void set_default_handler(std::uint32_t address) { default_handler_ = address & ~1u; }

    // Calls f when a block starts at `address` (function entries and return addresses start blocks).
    // Returns an id for remove_watch().
    int add_watch(std::uint32_t address, std::function<void(std::uint32_t address, Cycles now)> f);
    void remove_watch(int id);
    void clear_watches();

    // Calls f(address, value, size) for every store the CPU makes, memory and bus alike, at the address
    // the instruction names (an alias word, not the register behind it); null stops it. Every store
    // then takes Unicorn's slow path: for tests and tools, not for timed runs.
    void trace_stores(std::function<void(std::uint32_t address, std::uint32_t value, unsigned size)> f);
    // Calls f(address) for every instruction of every block the core enters, in order (an instruction
    // skipped by its IT condition included, as it is on the chip); null stops it. For tests and tools
    // that need the path the code took.
    void trace_code(std::function<void(std::uint32_t address)> f) { code_trace_ = std::move(f); }

    // What a leaf leaves on return, whatever its argument: these registers at these values, the flags
    // (APSR N, Z, C, V as bits 3:0; unset: unchanged), these words at these offsets from SP at the call
    // (its own dead stack frame). Every other register keeps its value.
    struct LeafExit {
        std::vector<std::pair<Reg, std::uint32_t>> regs;
        std::optional<std::uint32_t> nzcv;
        std::vector<std::pair<std::int32_t, std::uint32_t>> stack_words;
    };
    // Leaf-call skip: `entry` is a function whose run depends only on R0 (a busy-wait loop that
    // touches nothing but its own stack frame) and ends in the state `exit` describes. Its first
    // uninterrupted run for each R0 value is executed and timed from entry to the return, and checked
    // against `exit`: a run that ends otherwise turns the skip off for good (the description does not
    // fit this code). Later calls with a timed value go straight to the return address with the same
    // cycles added, leaving what the instructions would have: `exit`'s registers, flags and stack
    // words. A call that would run past the slice's stop (the next event or the deadline) runs its real
    // code, so that an interrupt that comes due meanwhile is taken where it would be without the skip.
    // Once a call has been skipped, the entry's first instruction in the CPU's own view of flash
    // becomes `bx lr`, so that later skips return natively instead of through a PC write (which costs
    // Unicorn a restart of its loop); a call that must run, a single step, a breakpoint or an SRAM
    // watchpoint puts the real instruction back first. Steps and SRAM watchpoints turn the skip off
    // while they exist (they must see the real code); with breakpoints it goes on by PC writes. The flash
    // that the ROM model, the debugger and read32() see never holds the patch.
    // With the function's `size` in bytes, the patch also leaves `exit`'s registers and flags itself
    // (`movs` for each low register with an 8-bit value, `cmp r0, r0` for Z and C set with N and V
    // clear), since a register write from the block hook costs Unicorn 2.0 a restart of its loop as a
    // PC write does. Only where it fits: an exit it cannot express, or a branch of the function into
    // the patched bytes, keeps the `bx lr` patch and the register writes. A second skip of the same
    // entry replaces the first.
    void add_leaf_skip(std::uint32_t entry, LeafExit exit, std::uint32_t size = 0);

    // The idle skip (above), on unless turned off; with it off the loop runs turn by turn, to the same
    // cycles.
    void set_idle_skip(bool on) { idle_skip_ = on; }

    // Core reset: R0-R12 0, MSP and PC from the vector table at the start of flash, thread mode.
    void reset();
    // The same core reset with MSP and PC from the vector table at `vector_table` (the ROM's Go, a boot
    // from system memory). A PC at the ROM entry word parks the core there as a bootloader entry.
    void reset_to(std::uint32_t vector_table);
    // Whether `address` (Thumb bit included) is somewhere the core can fetch code: bit 0 set and the
    // address inside flash, SRAM or system memory.
    static bool runnable(std::uint32_t address);
    // Runs until virtual time reaches `deadline` or another stop reason; throws sim::Fault.
    StopReason run_until(Cycles deadline);
    // From a callback during a run: stop after the current block.
    void halt() {
        halt_ = true;
        stop_at_ = 0;
    }

    // Registers, and shorthands.
    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);
    std::uint32_t pc() const;
    std::uint32_t sp() const;
    std::uint32_t ipsr() const;

    // ---- debug access (sim/core/cpu_debug.cpp) ----
    // Breakpoints are Unicorn code hooks limited to their address and watchpoints on SRAM are memory
    // hooks limited to their range, so code that runs elsewhere pays nothing; watchpoints on
    // peripheral registers (bit-band aliases included) are checked on the bus path. A single step is a
    // code hook over all addresses, present only for that step. None of them changes virtual time:
    // a breakpoint halts before its instruction with exactly the cycles of the instructions before it.
    void add_breakpoint(std::uint32_t address);
    bool remove_breakpoint(std::uint32_t address);
    // A watch on [address, address + length); false for a range outside SRAM and the peripherals.
    bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchAccess access);
    bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchAccess access);
    void clear_debug_points();
    // The next run executes one instruction and stops; when an exception is due first, the step is its
    // entry and the core halts on the handler's first instruction. Instructions an IT block skips are
    // steps too (Unicorn's code hook never sees them).
    void set_single_step(bool on);
    // Why the last run returned StopReason::Debug. Cleared when the next run starts; that run does not
    // stop again at a breakpoint on the instruction it starts from.
    const std::optional<DebugStop>& debug_stop() const { return debug_stop_; }
    // Registers as a debugger sees them: XPSR with its Thumb bit (Unicorn keeps it clear between runs),
    // an XPSR write sets only the flags (IPSR is the exception the model entered), a PC write takes
    // effect at the next run.
    std::uint32_t debug_reg(Reg r) const;
    void set_debug_reg(Reg r, std::uint32_t value);
    // A debugger's memory access: flash, system memory, SRAM, the bit-band aliases and the peripheral
    // registers (through their models, with the side effects a read has on the chip). Flash writes
    // program it as a probe would. False when some byte has no memory or register behind it.
    bool debug_read(std::uint32_t address, std::span<std::uint8_t> out);
    bool debug_write(std::uint32_t address, std::span<const std::uint8_t> data);

    const std::optional<BootloaderEntry>& bootloader_entry() const { return bootloader_; }
    const CpuStats& stats() const { return stats_; }

    // Flash wait states and prefetch (FLASH_ACR) for the cycle model; blocks are costed again when
    // they next run. Zero wait states with prefetch until set.
    void set_flash_timing(timing::FlashTiming flash);
    timing::FlashTiming flash_timing() const { return flash_timing_; }
    Clock& clock() { return clock_; }

    // Unicorn calls these (public for the C trampolines).
    void on_block(std::uint32_t address, std::uint32_t size);
    std::uint64_t on_read(std::uint32_t address, unsigned size);
    void on_write(std::uint32_t address, unsigned size, std::uint64_t value);
    std::uint64_t on_sram_bitband_read(std::uint32_t offset);
    void on_sram_bitband_write(std::uint32_t offset, std::uint64_t value);
    void on_interrupt(std::uint32_t intno);
    void on_store(std::uint32_t address, std::uint32_t value, unsigned size) {
        store_trace_(address, value, size);
    }
    bool on_bad_access(int type, std::uint64_t address, int size);
    void on_breakpoint(std::uint32_t address);
    void on_step(std::uint32_t address);
    void on_sram_watch(bool write, std::uint32_t address, unsigned size);

  private:
    // The SRAM bit an alias word at kSramBitBandBase + alias_offset stands for, without the watches
    // (the bus path checks them first; a debugger's access must not fire them).
    std::uint32_t sram_bit(std::uint32_t alias_offset) const;
    void set_sram_bit(std::uint32_t alias_offset, std::uint64_t value);

    struct Block {
        std::uint32_t address = 0, size = 0;
        std::uint32_t cycles = 0;
        std::vector<thumb::Insn> insns;
        std::vector<std::uint32_t> before;  // cycles from the block start to each instruction's issue
        thumb::Exit exit = thumb::Exit::None;
        bool idle = false;            // one branch to itself
        std::size_t last_access = 0;  // its last load or store that can reach the bus (insns.size(): none)
        std::uint32_t first_cross = timing::BlockCost::kNone;
        timing::FetchCarry exit_carry{};
        std::uint64_t timing_generation = 0;  // flash settings it was costed with
        // The last entry in sequence: a block is mostly reached from the same code before it, with the
        // same carry relative to its start, so its shift is walked once, not at every entry.
        struct SequentialEntry {
            bool valid = false;
            timing::FetchCarry carry{};  // next_ready relative to the block start
            timing::EntryShift shift{};
            timing::FetchCarry whole{};
        };
        mutable SequentialEntry last_entry{};
    };
    struct Leaf {
        std::uint32_t entry = 0;
        LeafExit exit;
        std::uint32_t size = 0;                            // the function's bytes (0: not known)
        bool refused = false;                              // a timed run did not end as `exit` says
        std::unordered_map<std::uint32_t, Cycles> cycles;  // by R0
        bool patched = false;  // its entry returns at once in the CPU's view (see add_leaf_skip)
        bool native = false;   // ... and the patch leaves the exit's registers and flags itself
        bool repatch = false;  // a native patch taken out for a run of the real code, to go back
        std::uint32_t patch_bytes = 0;
        bool want_patch = false, want_unpatch = false;  // done between runs, never inside a block
    };
    // The code at a leaf's entry that returns leaving its exit's registers and flags; empty when the
    // exit cannot be put that way or the function branches into the bytes it would cover.
    std::vector<std::uint16_t> native_exit(const Leaf& l) const;
    struct LeafRun {
        std::size_t leaf;  // into leaves_ (an index: a leaf added meanwhile may move them)
        std::uint32_t arg, ret, sp;
        Cycles start;
        std::uint64_t exceptions;
        std::uint32_t regs[13];  // R0-R12 at the call
        std::uint32_t nzcv;
    };
    // Whether the measured run ended as its leaf's exit says; and the skip's writing of that exit.
    bool leaf_exit_fits(const LeafRun& run) const;
    void leave_as_exit(const LeafExit& exit);
    void leave_stack_words(const LeafExit& exit);
    bool leaf_may_skip() const;  // no single step and no SRAM watchpoint
    struct Watch {
        int id;
        std::uint32_t address;
        std::function<void(std::uint32_t, Cycles)> f;
    };

    // Set-up of each concern's Unicorn mappings and hooks (called by the constructor).
    void map_bus();
    void add_timing_hooks();
    void add_fault_hooks();

    const Block& block_at(std::uint32_t address, std::uint32_t size);
    const Block& new_block(std::int32_t* slot, std::uint32_t address, std::uint32_t size);  // decoded now
    void cost(Block& b) const;
    void enter(const Block& b, bool carried);
    // The idle block at `address` starts again at `t`, a turn after the last: the time of its first
    // turn at or after the slice's stop.
    Cycles skip_idle(std::uint32_t address, Cycles t);
    static bool in_flash(std::uint32_t address) { return address - kFlashBase < kFlashSize; }
    // A block starts at an address the watch filter marks: leaf skip and watches. True when the call
    // was skipped (PC is at its return address, the time spent).
    bool on_watched_block(std::uint32_t address, Cycles t, bool in_sequence);
    // A read of a register its model calls a skippable poll gave `value`: the busy-poll skip.
    void poll_read(std::uint32_t address, std::uint32_t pc, std::uint32_t value, Cycles t);
    Peripheral* find(std::uint32_t address) const;
    Cycles access_time(std::uint32_t address, std::uint32_t* pc);
    void set_fault(const std::string& what, std::uint32_t address, std::uint32_t pc);
    void after_access(Peripheral& p);
    std::uint32_t bus_read(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t pc);
    void bus_write(Peripheral& p, std::uint32_t address, unsigned size, std::uint32_t value,
                   std::uint32_t pc);
    std::uint32_t bus_read_bit(Peripheral& p, std::uint32_t address, unsigned bit, std::uint32_t pc);
    void bus_write_bit(Peripheral& p, std::uint32_t address, unsigned bit, std::uint64_t stored,
                       std::uint32_t pc);
    template <class Access>
    auto model_access(Peripheral& p, std::uint32_t address, std::uint32_t pc, Access access);
    void enter_exception(int exception);
    void exception_return();
    void map_page(std::uint32_t page);
    void invalidate_code();
    void stop_engine();
    void refresh_boot_entry();
    // The CPU's view of flash [address, address + length) taken again from the flash itself; the leaf
    // patches in it are gone.
    void refresh_cpu_flash(std::uint32_t address, std::uint32_t length);
    // Applies the patches and restorations the block hook asked for (between runs).
    void apply_leaf_patches();
    void set_leaf_patch(Leaf& l, bool on);
    void unpatch_leaves();

    Clock& clock_;
    CpuEnvironment* env_ = nullptr;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<std::uint8_t[]> flash_, sram_, sysmem_;
    std::unique_ptr<std::uint8_t[]> cpu_flash_;  // flash as Unicorn runs it: flash_ plus the leaf patches

    // Bus dispatch: 1 KB slots over 0x40000000..0x40023FFF, a list for the rest.
    static constexpr std::uint32_t kPeriphSpan = 0x24000;
    struct PeriphSlot {  // the model's base and span kept with it: asked at every access
        Peripheral* model = nullptr;
        std::uint32_t base = 0, span = 0;
    };
    std::vector<PeriphSlot> periph_slots_;
    std::vector<Peripheral*> others_;
    std::vector<std::uint32_t> mapped_pages_;
    struct PageCtx {  // one mapped page of peripherals outside the dense window
        Cpu* cpu;
        std::uint32_t base;
    };
    std::vector<std::unique_ptr<PageCtx>> page_contexts_;
    std::vector<Peripheral*> all_;

    // Translated blocks: flash by half-word index, others by address.
    std::vector<std::int32_t> flash_blocks_;
    std::unordered_map<std::uint32_t, std::int32_t> other_blocks_;
    std::vector<Block> blocks_;

    // The block running now.
    const Block* cur_ = nullptr;
    std::size_t cursor_ = 0;
    Cycles base_ = 0, end_ = 0;
    std::uint32_t expected_next_ = 0;
    thumb::Exit last_exit_ = thumb::Exit::None;  // how the last block ended (its refill if taken)
    // Execution running on in sequence hands the fetch state and the last instruction to the next
    // block (absolute cycles); after a taken branch, the fetch state the branch leaves (fresh unless it
    // stayed in the buffer or waited for a read under way); after an exception or a skip, fresh.
    timing::FetchCarry carry_{};
    bool fresh_ = true;
    bool returning_ = false;  // a skipped leaf's patch returns to LR: the next block is where it lands
    // The block a run stopped in front of, and whether it was entered with carry_ (not fresh).
    struct Resume {
        std::uint32_t address;
        bool in_sequence;
    };
    std::optional<Resume> resume_;
    bool shifted_ = false;              // the running block was entered with a carry, not fresh
    bool fell_through_ = false;         // ... by running on from the code before it
    timing::EntryShift shift_{};        // its instructions' distance from its fresh cost
    timing::FetchCarry entry_carry_{};  // the carry it was entered with
    Cycles shift_at(std::size_t k) const {
        return shifted_ ? static_cast<Cycles>(static_cast<std::int64_t>(shift_.at(k))) : 0;
    }
    timing::FlashTiming flash_timing_{};
    std::uint64_t timing_generation_ = 0;
    Cycles stop_at_ = 0, deadline_ = 0;
    bool idle_skip_ = true;

    // Poll skip state.
    std::uint32_t poll_pc_ = 0, poll_addr_ = 0, poll_value_ = 0;
    Cycles poll_t_ = 0, poll_beat_ = 0;  // the last poll read, and the loop's turn before it
    struct PollBeat {                    // a polling loop's turn, once seen twice in a row
        std::uint32_t pc;
        Cycles beat;
        std::uint64_t generation;  // of the flash timing it was seen with
    };
    std::vector<PollBeat> poll_beats_;
    bool poll_valid_ = false;

    std::uint32_t default_handler_ = 0xFFFFFFFF;
    std::uint32_t boot_entry_ = 0xFFFFFFFF;
    std::vector<Watch> watches_;
    std::function<void(std::uint32_t, std::uint32_t, unsigned)> store_trace_;
    std::optional<std::size_t> store_hook_;  // Unicorn's hook handle while a trace is on
    int next_watch_id_ = 1;
    void rebuild_watch_filter();
    std::vector<Leaf> leaves_;
    std::optional<LeafRun> measure_;
    // Where the core goes on after a stop from the block hook (the block's start, or a skipped call's
    // return), set between runs: with code hooks installed, Unicorn 2.0.1 leaves a stale PC (the
    // previous block's) when a block entered by a direct branch stops in its block hook.
    std::optional<std::uint32_t> restart_at_;
    AddressFilter watch_filter_;  // watches, leaf entries and the return of the leaf run measured

    // Debug state (sim/core/cpu_debug.cpp).
    struct Breakpoint {
        std::uint32_t address;
        std::size_t hook;
    };
    struct DataWatch {
        std::uint32_t address, length;
        WatchAccess access;
        std::size_t hook;  // 0 for a range on the bus path
    };
    void watch_check(std::uint32_t address, unsigned size, bool write);  // bus path
    void debug_halt_here(std::uint32_t address, DebugStop stop);         // from a code hook
    void start_debug_run();
    // Between run slices while stepping: true when the step is over (its instruction ran, or the
    // exception entry just made is the step); the stop is then set.
    bool step_over(bool exception_entered);
    void flush_translations();  // Unicorn's translated code only; our decoded blocks stay valid
    bool debug_io(std::uint32_t address, std::uint8_t* bytes, std::uint32_t length, bool write);
    std::vector<Breakpoint> breakpoints_;
    std::vector<DataWatch> watches_on_bus_, watches_in_sram_;
    std::optional<DebugStop> debug_stop_;
    bool stepping_ = false;
    std::size_t step_hook_ = 0;
    std::function<void(std::uint32_t)> code_trace_;
    // IT state (ITSTATE, 8 bits) at the instruction the core halted before, and at the start of the
    // run that resumed from there: Unicorn drops it when a code hook stops it inside an IT block.
    std::uint8_t it_state_ = 0, it_at_run_start_ = 0;
    std::uint32_t run_start_pc_ = 0xFFFFFFFF;
    unsigned step_seen_ = 0;  // instructions the step hook has seen in this run
    std::uint32_t resume_address_ = 0xFFFFFFFF;
    std::uint64_t resume_blocks_ = 0;

    std::vector<int> active_;  // exceptions entered and not returned
    bool exc_return_ = false;
    bool halt_ = false;
    std::optional<Fault> fault_;
    std::optional<BootloaderEntry> bootloader_;
    CpuStats stats_;
};

}  // namespace sim
