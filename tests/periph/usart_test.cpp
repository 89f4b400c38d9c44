#include "sim/periph/usart.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/core/fault.hpp"
#include "tests/support/clock_trees.hpp"

namespace {

using sim::Cycles;
using sim::Usart;

constexpr Cycles kBit = 625;  // BRR 0x271 at PCLK2 = HCLK = 72 MHz: 115200 baud
constexpr Cycles kFrame = 10 * kBit;

struct UsartFixture : ::testing::Test {
    sim::Clock clock;
    Usart u{Usart::kUsart1Base, clock};
    std::vector<std::pair<std::uint8_t, Cycles>> sent;

    UsartFixture() {
        clock.set_tree(rigtest::tree72(), 0);
        u.on_tx = [this](std::uint8_t b, Cycles t) { sent.emplace_back(b, t); };
    }
    void at(Cycles t) {
        clock.set_now(t);
        u.advance_to(t);
    }
    std::uint32_t sr() { return u.read(Usart::SR, 2); }
    // The serial set-up: BRR, then UE|TE|RE, PEIE, RXNEIE, then one read of SR. The transmitter's
    // idle frame is over at the returned cycle.
    Cycles port_init() {
        u.write(Usart::BRR, 2, 0x0271);
        u.write(Usart::CR1, 2, u.read(Usart::CR1, 2) | 0x200C);
        u.write(Usart::CR1, 2, u.read(Usart::CR1, 2) | 0x0100);
        u.write(Usart::CR1, 2, u.read(Usart::CR1, 2) | 0x0020);
        sr();
        return clock.now() + kFrame;
    }
};

TEST(UsartBitTime, FromBrrAndTheApb2Clock) {
    struct Case {
        double hclk, pclk2;
        std::uint32_t brr;
        Cycles bit;
    };
    const Case cases[] = {
        {72e6, 72e6, 0x271, 625},   // 115200 baud
        {72e6, 36e6, 0x271, 1250},  // APB2 /2: each PCLK2 cycle is two core cycles
        {8e6, 8e6, 0x045, 69},      // 115200 from 8 MHz (0.6 % off)
        {72e6, 72e6, 0, 0},
    };
    for (const Case& c : cases) {
        sim::Clock clock;
        sim::ClockTree t = rigtest::tree72();
        t.hclk_hz = c.hclk;
        t.pclk2_hz = c.pclk2;
        clock.set_tree(t, 0);
        Usart u(Usart::kUsart1Base, clock);
        u.write(Usart::BRR, 4, c.brr);
        EXPECT_EQ(u.bit_cycles(), c.bit) << "brr " << c.brr << " pclk2 " << c.pclk2;
    }
}

TEST_F(UsartFixture, ResetStateAndTheSetUpValues) {
    EXPECT_EQ(sr(), 0x00C0u);
    port_init();
    EXPECT_EQ(u.read(Usart::BRR, 2), 0x0271u);
    EXPECT_EQ(u.read(Usart::CR1, 2), 0x212Cu);
    EXPECT_EQ(u.read(Usart::CR2, 2), 0u);
    EXPECT_EQ(u.read(Usart::CR3, 2), 0u);
}

TEST_F(UsartFixture, OneFrameThenTxeAndTc) {
    const Cycles t0 = port_init();
    at(t0);
    ASSERT_NE(sr() & Usart::kTc, 0u);  // the read that starts the clearing sequence
    u.write(Usart::DR, 2, 0x41);
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // moved to the shift register at once
    EXPECT_EQ(u.next_event(), t0 + kFrame);
    at(t0 + kFrame - 1);
    EXPECT_EQ(sr() & Usart::kTc, 0u);
    EXPECT_TRUE(sent.empty());
    at(t0 + kFrame);
    EXPECT_NE(sr() & Usart::kTc, 0u);
    const std::vector<std::pair<std::uint8_t, Cycles>> want{{0x41, t0 + kFrame}};
    EXPECT_EQ(sent, want);
    EXPECT_NEAR(clock.seconds(t0 + kFrame) - clock.seconds(t0), 86.8e-6, 0.05e-6);
}

TEST_F(UsartFixture, TcNeedsTheSrReadBeforeTheDrWrite) {
    const Cycles t0 = port_init();
    at(t0);
    sr();
    u.write(Usart::DR, 2, 0x01);
    at(t0 + kFrame);  // TC set again; no SR read follows
    u.write(Usart::DR, 2, 0x02);
    EXPECT_NE(u.sr() & Usart::kTc, 0u);  // the write alone does not clear it
    at(t0 + 2 * kFrame);
    u.write(Usart::SR, 2, ~Usart::kTc);  // writing 0 clears it
    EXPECT_EQ(u.sr() & Usart::kTc, 0u);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(UsartFixture, BackToBackBytesWaitInDrAndKeepTheLineBusyForTwoFrames) {
    const Cycles t0 = port_init();
    at(t0);
    sr();
    u.write(Usart::DR, 2, 0x0A);
    u.write(Usart::DR, 2, 0x0D);
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), 0u);
    at(t0 + kFrame);
    EXPECT_EQ(sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);
    at(t0 + 2 * kFrame);
    EXPECT_NE(sr() & Usart::kTc, 0u);
    const std::vector<std::pair<std::uint8_t, Cycles>> want{{0x0A, t0 + kFrame}, {0x0D, t0 + 2 * kFrame}};
    EXPECT_EQ(sent, want);
}

TEST_F(UsartFixture, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    port_init();
    const Cycles t0 = clock.now();
    u.write(Usart::DR, 2, 0x55);  // written during the idle frame: waits in DR
    EXPECT_EQ(sr() & Usart::kTxe, 0u);
    at(t0 + 2 * kFrame);
    const std::vector<std::pair<std::uint8_t, Cycles>> want{{0x55, t0 + 2 * kFrame}};
    EXPECT_EQ(sent, want);
}

TEST_F(UsartFixture, ReceivedByteSetsRxneAndRequestsTheInterrupt) {
    const Cycles t0 = port_init();
    EXPECT_EQ(u.host_send(0x24, t0), t0 + kFrame);
    at(t0 + kFrame - 1);
    EXPECT_EQ(sr() & Usart::kRxne, 0u);
    EXPECT_FALSE(u.irq_request());
    at(t0 + kFrame);
    EXPECT_NE(sr() & Usart::kRxne, 0u);
    EXPECT_TRUE(u.irq_request());
    EXPECT_EQ(u.read(Usart::DR, 2), 0x24u);
    EXPECT_EQ(sr() & Usart::kRxne, 0u);
    EXPECT_FALSE(u.irq_request());
}

TEST_F(UsartFixture, InterruptOutputCarriesEachEdgeOnceAndNotAStateOneAccessUndoes) {
    std::vector<bool> edges;
    u.irq().connect([&](bool level) { edges.push_back(level); });
    const Cycles t0 = port_init();
    // A byte that completes and is read in the same access never shows on the line: the controller
    // sees the state an access leaves, as a chip's NVIC samples a settled request.
    u.host_send(0x24, t0);
    clock.set_now(t0 + kFrame + 5);
    EXPECT_EQ(u.read(Usart::DR, 2), 0x24u);
    // One that completes as time advances does, once, and drops with the DR read.
    u.host_send(0x25, t0 + kFrame + 5);
    at(t0 + 2 * kFrame + 5);
    at(t0 + 2 * kFrame + 9);
    u.read(Usart::DR, 2);
    const std::vector<bool> want{false, true, false};  // connect tells the present level
    EXPECT_EQ(edges, want);
    EXPECT_THROW(u.irq().connect([](bool) {}), std::logic_error);
}

TEST_F(UsartFixture, OverrunLosesTheSecondByteAndClearsBySrThenDr) {
    const Cycles t0 = port_init();
    u.host_send('$', t0);
    u.host_send('>', t0 + kFrame);
    at(t0 + 2 * kFrame);
    EXPECT_EQ(u.sr() & (Usart::kRxne | Usart::kOre), Usart::kRxne | Usart::kOre);
    EXPECT_EQ(u.rx_overruns(), 1u);
    EXPECT_TRUE(u.irq_request());
    // A DR read without an SR read first takes the byte but leaves ORE.
    EXPECT_EQ(u.read(Usart::DR, 2), static_cast<std::uint32_t>('$'));
    EXPECT_EQ(u.sr() & (Usart::kRxne | Usart::kOre), Usart::kOre);
    EXPECT_TRUE(u.irq_request());  // RXNEIE also covers ORE
    sr();
    u.read(Usart::DR, 2);
    EXPECT_EQ(u.sr() & Usart::kOre, 0u);
    EXPECT_FALSE(u.irq_request());
}

TEST_F(UsartFixture, ReceiverOffDropsBytes) {
    u.write(Usart::BRR, 2, 0x0271);
    u.write(Usart::CR1, 2, 0x2008);  // UE, TE: no RE
    u.host_send(0x10, 0);
    at(kFrame);
    EXPECT_EQ(u.sr() & Usart::kRxne, 0u);
    EXPECT_EQ(u.rx_dropped(), 1u);
}

TEST_F(UsartFixture, HostFramesMayNotOverlap) {
    const Cycles t0 = port_init();
    at(t0);  // idle frame over
    u.host_send(1, t0);
    EXPECT_THROW(u.host_send(2, t0 + kFrame - 1), std::logic_error);
    EXPECT_NO_THROW(u.host_send(2, t0 + kFrame));
    EXPECT_EQ(u.host_line_free_at(), t0 + 2 * kFrame);
    EXPECT_EQ(u.next_event(), t0 + kFrame);
}

TEST_F(UsartFixture, HostRateAgainstTheReceiversBitTime) {
    struct Case {
        Cycles host_bit;
        bool byte_intact, framing_error;
    };
    const Case cases[] = {
        {625, true, false},   // same rate
        {640, true, false},   // 2.4 % slow: still sampled right
        {612, true, false},   // 2 % fast
        {700, false, true},   // 12 % slow: samples slip into the next bits, stop bit missed
        {560, false, false},  // 10 % fast: wrong bits, but the stop sample falls on the idle line
    };
    Cycles t = port_init();
    for (const Case& c : cases) {
        u.set_host_bit_cycles(c.host_bit);
        const Cycles end = u.host_send(0x5A, t);
        at(end + 2 * kFrame);
        sr();
        const std::uint32_t flags = u.sr();
        const std::uint32_t data = u.read(Usart::DR, 2);
        EXPECT_EQ(data == 0x5A, c.byte_intact) << "host bit " << c.host_bit;
        EXPECT_EQ((flags & Usart::kFe) != 0, c.framing_error) << "host bit " << c.host_bit;
        t = clock.now();
    }
}

TEST_F(UsartFixture, InterruptRequestTable) {
    struct Case {
        std::uint32_t cr1_irq_bits;
        bool rxne;
        bool want;
    };
    const Case cases[] = {
        {0, true, false},
        {Usart::kRxneie, true, true},
        {Usart::kRxneie, false, false},
        {Usart::kTxeie, false, true},  // TXE is set while nothing is waiting
        {Usart::kTcie, false, true},   // TC stands at reset
        {Usart::kPeie | Usart::kIdleie, false, false},
    };
    const Cycles t0 = port_init();
    u.host_send(0x33, t0);
    at(t0 + kFrame);
    for (const Case& c : cases) {
        if (!c.rxne) u.read(Usart::DR, 2);
        u.write(Usart::CR1, 2, 0x200C | c.cr1_irq_bits);
        EXPECT_EQ(u.irq_request(), c.want) << "cr1 bits " << c.cr1_irq_bits << " rxne " << c.rxne;
        if (!c.rxne) {
            u.host_send(0x33, clock.now());
            at(clock.now() + kFrame);
        }
    }
}

TEST_F(UsartFixture, ResetDropsTheFrameInFlight) {
    const Cycles t0 = port_init();
    at(t0);
    u.write(Usart::DR, 2, 0x77);
    at(t0 + kFrame / 2);
    u.reset();
    at(t0 + 3 * kFrame);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(u.sr(), 0x00C0u);
    EXPECT_EQ(u.read(Usart::CR1, 2), 0u);
    EXPECT_EQ(u.read(Usart::BRR, 2), 0u);
}

TEST_F(UsartFixture, UnmodelledAccessThrows) {
    EXPECT_THROW(u.read(0x1C, 2), sim::UnmodelledRegister);
    EXPECT_THROW(u.read(Usart::SR, 1), sim::UnmodelledRegister);
    EXPECT_THROW(u.write(Usart::CR3, 2, 0x0080), sim::UnmodelledRegister);  // DMA transmit
    EXPECT_TRUE(u.skippable_poll(Usart::SR));
    EXPECT_FALSE(u.skippable_poll(Usart::DR));
}

}  // namespace
