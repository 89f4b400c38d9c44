// The generic register machinery on a small block of its own: stores through the writable mask, the
// unmodelled-bit check before anything changes, per-register and block access widths, reset values,
// the hooks' order, and the clock gate.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/fault.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/periph/register_map.hpp"

namespace sim {
namespace {

using periph_detail::kByte;
using periph_detail::kHalf;
using periph_detail::kWord;

struct Block : Peripheral {
    std::string_view name() const override { return "BLK"; }
    std::uint32_t base() const override { return 0x40000000; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        return map.read(*this, map.access(name(), offset, size));
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        map.write(*this, name(), map.access(name(), offset, size), size, value);
    }

    std::uint32_t ctrl = 0, status = 0, data = 0;
    std::uint32_t hook_old = 0, hook_value = 0, ctrl_at_hook = 0;
    int reads = 0;

    std::uint32_t read_data(std::uint32_t) {
        ++reads;
        return data + 1;
    }
    void write_ctrl(std::uint32_t, std::uint32_t value, std::uint32_t old) {
        hook_value = value;
        hook_old = old;
        ctrl_at_hook = ctrl;
    }

    // CTRL: bits 7:0 writable, bit 7 not modelled; STATUS: read-only, bit 0 set at reset; DATA at 0x08
    // by byte too; 0x04 left empty.
    using Map = RegisterMap<Block, 3, 0x10>;
    static const Map map;
};

const Block::Map Block::map{kHalf | kWord,
                            {{
                                {.offset = 0x00,
                                 .writable = 0xFFu,
                                 .modelled = 0x7Fu,
                                 .field = &Block::ctrl,
                                 .write = &Block::write_ctrl,
                                 .unmodelled_what = "bit 7 not modelled"},
                                {.offset = 0x0C, .reset = 0x1u, .field = &Block::status},
                                {.offset = 0x08,
                                 .writable = 0xFFFFu,
                                 .widths = kByte | kHalf | kWord,
                                 .field = &Block::data,
                                 .read = &Block::read_data},
                            }}};

std::string fault_of(auto&& f) {
    try {
        f();
    } catch (const UnmodelledRegister& e) {
        return e.what();
    }
    return "";
}

TEST(RegisterMap, WritesStoreOnlyWritableBitsAndKeepTheRest) {
    Block b;
    b.ctrl = 0xA500u;  // bits above the writable mask (status a model sets itself)
    const auto& ctrl = Block::map.access("BLK", 0x00, 4);
    Block::map.write(b, "BLK", ctrl, 4, 0xFFFF'FF3Cu & ~0x80u);
    EXPECT_EQ(b.ctrl, 0xA53Cu);
    // The hook runs after the store and sees the value as written and the old one.
    EXPECT_EQ(b.ctrl_at_hook, 0xA53Cu);
    EXPECT_EQ(b.hook_old, 0xA500u);
    EXPECT_EQ(b.hook_value, 0xFFFF'FF3Cu & ~0x80u);

    const auto& status = Block::map.access("BLK", 0x0C, 2);
    b.status = 0x5u;
    Block::map.write(b, "BLK", status, 2, 0xFFFFu);
    EXPECT_EQ(b.status, 0x5u) << "a register without writable bits keeps its value";
}

TEST(RegisterMap, UnmodelledBitThrowsBeforeAnythingChanges) {
    Block b;
    b.ctrl = 0x11u;
    const auto& ctrl = Block::map.access("BLK", 0x00, 4);
    EXPECT_EQ(fault_of([&] { Block::map.write(b, "BLK", ctrl, 4, 0x80u); }),
              "BLK bit 7 not modelled: offset 0x000, 4-byte access");
    EXPECT_EQ(b.ctrl, 0x11u);
    EXPECT_EQ(b.hook_old, 0u) << "the hook did not run";
    // A set bit above the writable mask is not a use of the unmodelled bit.
    Block::map.write(b, "BLK", ctrl, 4, 0x100u);
    EXPECT_EQ(b.ctrl, 0x00u);
}

TEST(RegisterMap, AccessWidthsAndOffsets) {
    struct Case {
        std::uint32_t offset;
        unsigned size;
        const char* fault;  // "" = the access is taken
    };
    const Case cases[] = {
        {0x00, 4, ""},
        {0x00, 2, ""},
        {0x00, 1, "BLK access size not modelled: offset 0x000, 1-byte access"},  // the block's widths
        {0x08, 1, ""},                                                           // its own widths
        {0x0C, 1, "BLK access size not modelled: offset 0x00C, 1-byte access"},
        {0x04, 4, "BLK register not modelled: offset 0x004, 4-byte access"},     // a gap
        {0x04, 1, "BLK register not modelled: offset 0x004, 1-byte access"},     // some register takes bytes
        {0x02, 2, "BLK access size not modelled: offset 0x002, 2-byte access"},  // misaligned
        {0x10, 4, "BLK register not modelled: offset 0x010, 4-byte access"},     // past the block
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault_of([&] { Block::map.access("BLK", c.offset, c.size); }), c.fault)
            << "offset " << c.offset << " size " << c.size;
}

TEST(RegisterMap, ResetAndReads) {
    Block b;
    b.ctrl = 0x7Fu;
    b.status = 0u;
    b.data = 41u;
    Block::map.reset(b);
    EXPECT_EQ(b.ctrl, 0u);
    EXPECT_EQ(b.status, 1u);
    EXPECT_EQ(b.data, 0u);
    b.data = 41u;
    EXPECT_EQ(Block::map.read(b, Block::map.access("BLK", 0x08, 1)), 42u) << "the read hook answers";
    EXPECT_EQ(b.reads, 1);
    EXPECT_EQ(Block::map.read(b, Block::map.access("BLK", 0x0C, 4)), 1u) << "else the field";
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(RegisterMap, UnclockedBlockReadsZeroAndIgnoresWrites) {
    Block b;
    b.write(0x08, 4, 7);
    b.set_clocked(false);
    EXPECT_EQ(b.read(0x08, 4), 0u);
    EXPECT_EQ(b.reads, 0) << "no read hook without a clock";
    b.write(0x00, 4, 0x80u);  // an unmodelled bit, ignored like every other write
    b.write(0x08, 4, 9);
    EXPECT_EQ(b.ctrl, 0u);
    EXPECT_EQ(b.hook_value, 0u);
    EXPECT_EQ(b.unclocked_accesses(), 3u);  // one read, two writes
    EXPECT_THROW(b.read(0x04, 4), UnmodelledRegister) << "an offset with no register still faults";
    b.set_clocked(true);
    EXPECT_EQ(b.read(0x08, 4), 8u) << "the state from before the clock stopped";
}

}  // namespace
}  // namespace sim
