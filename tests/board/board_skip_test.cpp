// The skip of the bus delay's known runs changes nothing the image can see: with it and without it, the
// same boot and control cycles return from every delay on the same cycle with the same registers and
// the same dead stack slot, send the same bytes at the same cycles and end with the same SRAM.
#include <array>
#include <cstring>
#include <set>

#include "board_fixture.hpp"

namespace sim {
namespace {

struct Return {
    Cycles at;
    std::array<std::uint32_t, 17> regs;  // R0-R12, SP, LR, XPSR, the word below SP
    bool operator==(const Return&) const = default;
};

struct DelayRun {
    std::vector<Return> returns;
    std::vector<std::pair<std::uint8_t, Cycles>> bytes;
    std::vector<std::uint8_t> sram;
    std::uint64_t skipped = 0;
};

// Boot and `cycles` control cycles; with `returns_at` empty, only the return addresses of the delay's
// calls are gathered (into `found`).
DelayRun run_image(bool skip, const std::set<std::uint32_t>& returns_at, std::set<std::uint32_t>* found,
                   int cycles) {
    ConstantImuSource imu(rigtest::rolling_truth(12.0, 0.3));
    BoardOptions o = rigtest::image_options();
    o.imu = &imu;
    o.leaf_skip = skip;
    Board b(o);
    DelayRun r;
    Cpu& cpu = b.cpu();
    if (found)
        cpu.add_watch(*b.contract().bus_delay,
                      [&](std::uint32_t, Cycles) { found->insert(cpu.reg(Reg::LR) & ~1u); });
    for (const std::uint32_t a : returns_at)
        cpu.add_watch(a, [&](std::uint32_t, Cycles t) {
            Return x{t, {}};
            for (int k = 0; k <= static_cast<int>(Reg::R12); ++k) x.regs[k] = cpu.reg(static_cast<Reg>(k));
            x.regs[13] = cpu.sp();
            x.regs[14] = cpu.reg(Reg::LR);
            x.regs[15] = cpu.reg(Reg::XPSR);
            x.regs[16] = cpu.read32(cpu.sp() - 4);
            r.returns.push_back(x);
        });
    b.boot();
    int lines = 0;
    b.on_receive = [&](const ReceivedByte& rx) {
        r.bytes.emplace_back(rx.byte, rx.end);
        if (rx.byte == '\r' && ++lines < cycles) b.send('$');
    };
    b.send('$');
    EXPECT_TRUE(b.run_until([&] { return lines >= cycles; }, 1.0));
    r.sram.resize(kSramSize);
    cpu.read_memory(kSramBase, r.sram.data(), kSramSize);
    r.skipped = cpu.stats().leaf_calls_skipped;
    return r;
}

TEST(BusDelaySkip, RunsWithAndWithoutItAreIdentical) {
    REQUIRE_IMAGE();
    std::set<std::uint32_t> returns_at;
    run_image(false, {}, &returns_at, 1);
    // The bus code calls the delay from many places: every primitive, several times.
    ASSERT_GE(returns_at.size(), 10u);
    const DelayRun plain = run_image(false, returns_at, nullptr, 3);
    const DelayRun skipped = run_image(true, returns_at, nullptr, 3);
    EXPECT_EQ(plain.skipped, 0u);
    EXPECT_GT(skipped.skipped, 1000u);  // the skip did its work
    ASSERT_EQ(skipped.returns.size(), plain.returns.size());
    for (std::size_t i = 0; i < plain.returns.size(); ++i)
        ASSERT_EQ(skipped.returns[i], plain.returns[i])
            << "return " << i << " at cycle " << plain.returns[i].at;
    EXPECT_EQ(skipped.bytes, plain.bytes);
    EXPECT_TRUE(skipped.sram == plain.sram);
}

}  // namespace
}  // namespace sim
