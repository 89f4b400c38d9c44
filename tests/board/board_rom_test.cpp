// The ROM bootloader on the board: the hand-off of USART1's line, writes that reach the code the core
// runs, Go, resets by BOOT0, and the locked-up core of an erased chip.

#include <algorithm>
#include <vector>

#include "board_fixture.hpp"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kAck = RomBootloader::kAck, kNack = RomBootloader::kNack;

Bytes with_address(Bytes cmd, std::uint32_t a) {
    const Bytes addr = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                        static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    cmd.insert(cmd.end(), addr.begin(), addr.end());
    cmd.push_back(addr[0] ^ addr[1] ^ addr[2] ^ addr[3]);
    return cmd;
}

// Count, data and their XOR, as Write Memory takes them.
Bytes data_block(const Bytes& data) {
    Bytes b = {static_cast<std::uint8_t>(data.size() - 1)};
    b.insert(b.end(), data.begin(), data.end());
    std::uint8_t x = 0;
    for (auto v : b) x ^= v;
    b.push_back(x);
    return b;
}

class RomOnBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_IMAGE();
        board = std::make_unique<Board>(rigtest::image_options());
        board->on_event = [this](const BoardEvent& e) { events.push_back(e); };
    }

    // Boots the image and sends ">": the firmware jumps to the ROM from its USART1 handler.
    void enter_from_firmware() {
        board->boot();
        board->send('>');
        ASSERT_TRUE(board->run_until([&] { return board->rom_active(); }, 0.1));
        board->clear_received();
    }

    // Sends `out` and returns the next `n` bytes the host receives.
    Bytes exchange(const Bytes& out, std::size_t n) {
        const std::size_t before = board->received().size();
        for (auto b : out) board->send(b);
        board->run_until([&] { return board->received().size() >= before + n; }, 0.2);
        Bytes in;
        for (std::size_t i = before; i < board->received().size(); ++i)
            in.push_back(board->received()[i].byte);
        return in;
    }

    void sync() { ASSERT_EQ(exchange({RomBootloader::kSync}, 1), Bytes{kAck}); }

    void write(std::uint32_t address, const Bytes& data) {
        ASSERT_EQ(exchange({0x31, 0xCE}, 1), Bytes{kAck});
        ASSERT_EQ(exchange(with_address({}, address), 1), Bytes{kAck});
        ASSERT_EQ(exchange(data_block(data), 1), Bytes{kAck}) << "write at 0x" << std::hex << address;
    }

    void go(std::uint32_t address) {
        ASSERT_EQ(exchange({0x21, 0xDE}, 1), Bytes{kAck});
        ASSERT_EQ(exchange(with_address({}, address), 1), Bytes{kAck});
    }

    Bytes flash(std::uint32_t address, std::uint32_t length) {
        Bytes b(length);
        board->cpu().read_memory(address, b.data(), length);
        return b;
    }

    std::vector<BoardEvent::Kind> kinds() const {
        std::vector<BoardEvent::Kind> k;
        for (const auto& e : events) k.push_back(e.kind);
        return k;
    }

    std::unique_ptr<Board> board;
    std::vector<BoardEvent> events;
};

TEST_F(RomOnBoard, TheRomAnswersOnTheLineOneFrameLaterAndTheUsartHearsNothing) {
    enter_from_firmware();
    const auto rx_before = board->usart1().rx_dropped() + board->usart1().rx_overruns();
    const Cycles sync_end = board->send(RomBootloader::kSync);
    ASSERT_TRUE(board->run_until([&] { return !board->received().empty(); }, 0.01));
    EXPECT_EQ(board->received()[0].byte, kAck);
    // 8N1 at 115200 on the 72 MHz clock the firmware left: 625 cycles a bit.
    EXPECT_EQ(board->received()[0].end, sync_end + 10 * 625);
    EXPECT_EQ(board->usart1().sr() & Usart::kRxne, 0u) << "the byte reached the USART model";
    EXPECT_EQ(board->usart1().rx_dropped() + board->usart1().rx_overruns(), rx_before);

    // Get ID: answered byte after byte, each one frame after the previous.
    board->clear_received();
    Cycles end = board->send(0x02);
    end = board->send(0xFD);
    ASSERT_TRUE(board->run_until([&] { return board->received().size() == 5; }, 0.01));
    const Bytes want = {kAck, 0x01, 0x04, 0x14, kAck};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(board->received()[i].byte, want[i]) << i;
        EXPECT_EQ(board->received()[i].end, end + (i + 1) * 6250) << i;
    }
    EXPECT_EQ(kinds(), (std::vector{BoardEvent::Kind::BootloaderEntered}));
}

TEST_F(RomOnBoard, CodeWrittenOverCodeThatRanIsWhatRunsAfterGo) {
    enter_from_firmware();
    sync();
    // Reset_Handler ran at the boot, so its code sits in the translation caches. Replace its first
    // instructions with "movs r0, #42; b ." on a freshly erased page.
    const std::uint32_t entry = board->symbol("Reset_Handler") & ~1u;
    const std::uint32_t page = (entry - kFlashBase) / rig::chip::kFlashPageSize;
    const std::uint32_t page_base = kFlashBase + page * rig::chip::kFlashPageSize;
    Bytes image = flash(page_base, rig::chip::kFlashPageSize);
    const Bytes patch = {0x2A, 0x20, 0xFE, 0xE7};
    std::copy(patch.begin(), patch.end(), image.begin() + (entry - page_base));

    const std::uint8_t n = 0, p = static_cast<std::uint8_t>(page);
    ASSERT_EQ(exchange({0x43, 0xBC}, 1), Bytes{kAck});
    ASSERT_EQ(exchange({n, p, static_cast<std::uint8_t>(n ^ p)}, 1), Bytes{kAck});
    EXPECT_EQ(flash(entry, 4), Bytes(4, 0xFF));
    for (std::uint32_t off = 0; off < image.size(); off += 256)
        write(page_base + off, Bytes(image.begin() + off, image.begin() + off + 256));
    ASSERT_EQ(flash(entry, 4), patch);

    go(kFlashBase);
    board->run_for_seconds(1e-3);
    EXPECT_FALSE(board->rom_active());
    EXPECT_EQ(board->cpu().reg(sim::Reg::R0), 42u);
    EXPECT_EQ(board->cpu().pc(), entry + 2);
}

TEST_F(RomOnBoard, GoRestartsTheImageAsFromResetAndItAnswersPollsAgain) {
    enter_from_firmware();
    ASSERT_EQ(board->bootloader()->active_exception, 53);  // entered from inside the USART1 handler
    sync();
    // The state the image starts in, as the Go leaves it.
    struct {
        std::uint32_t ipsr, systick_ctrl, usart_cr1, sp, pc;
        int active;
        bool pending;
    } at_go{};
    board->on_event = [&](const BoardEvent& e) {
        events.push_back(e);
        if (e.kind != BoardEvent::Kind::Go) return;
        at_go = {board->cpu().ipsr(),
                 board->scs().systick().ctrl(),
                 board->usart1().cr1(),
                 board->cpu().sp(),
                 board->cpu().pc(),
                 board->scs().active_exception(),
                 board->scs().nvic().pending(Board::kUsart1Irq)};
    };
    go(kFlashBase);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, BoardEvent::Kind::Go);
    EXPECT_EQ(events[1].address, kFlashBase);
    // Thread mode, nothing active or pending, SysTick off, USART1 de-initialised by the ROM, the
    // image's own stack and reset handler.
    EXPECT_EQ(at_go.ipsr, 0u);
    EXPECT_EQ(at_go.active, 0);
    EXPECT_FALSE(at_go.pending);
    EXPECT_EQ(at_go.systick_ctrl, 0u);
    EXPECT_EQ(at_go.usart_cr1, 0u);
    EXPECT_EQ(at_go.sp, board->read_u32(kFlashBase));
    EXPECT_EQ(at_go.pc, board->read_u32(kFlashBase + 4) & ~1u);

    // The new run boots (the old run's boot flag in SRAM does not count) and takes its receive
    // interrupt again.
    EXPECT_FALSE(board->boot_done());
    board->boot();
    board->clear_received();
    board->send('$');
    ASSERT_TRUE(board->run_until([&] { return rigtest::lines_of(board->received()).size() == 1; }, 0.1));
    EXPECT_FALSE(board->bootloader().has_value());
}

TEST_F(RomOnBoard, ErasedChipLocksUpQuietlyUntilAResetIntoTheRom) {
    enter_from_firmware();
    sync();
    ASSERT_EQ(exchange({0x43, 0xBC}, 1), Bytes{kAck});
    ASSERT_EQ(exchange({0xFF, 0x00}, 1), Bytes{kAck});
    const Bytes erased = flash(kFlashBase, kFlashSize);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](auto b) { return b == 0xFF; }));

    board->reset();
    ASSERT_TRUE(board->locked_up().has_value());
    EXPECT_NE(board->locked_up()->find("0xFFFFFFFF"), std::string::npos) << *board->locked_up();
    EXPECT_EQ(events.back().kind, BoardEvent::Kind::LockedUp);
    board->clear_received();
    const Cycles t0 = board->now();
    board->send('$');
    board->send(RomBootloader::kSync);
    board->run_for_seconds(0.05);
    EXPECT_TRUE(board->received().empty());
    EXPECT_GE(board->now(), t0 + board->cycles_for(0.05) - 1);

    board->reset_into_bootloader();
    EXPECT_FALSE(board->locked_up().has_value());
    EXPECT_TRUE(board->rom_active());
    EXPECT_TRUE(board->boot0());
    EXPECT_EQ(board->cpu().sp(), board->read_u32(kSystemMemoryBase));
    EXPECT_EQ(board->bootloader()->active_exception, 0);
    sync();
    // The ROM runs from reset on the 8 MHz HSI; the line still runs at the host's rate.
    board->clear_received();
    board->send(0x01);
    const Cycles end = board->send(0xFE);
    ASSERT_TRUE(board->run_until([&] { return board->received().size() == 5; }, 0.01));
    EXPECT_EQ(board->received()[0].byte, kAck);
    EXPECT_EQ(board->received()[0].end, end + 10 * 69);
}

// A reset the chip asks for itself (SYSRESETREQ, here from a small program the host put in SRAM and
// started with Go, as stm32flash's -R does) boots by the BOOT0 level.
struct Boot0Case {
    const char* name;
    bool boot0;
    std::vector<BoardEvent::Kind> events;  // from the Go on
};

class ResetRequest : public RomOnBoard, public ::testing::WithParamInterface<Boot0Case> {};

TEST_P(ResetRequest, BootsByBoot0) {
    if (GetParam().boot0) {
        board->reset_into_bootloader();
    } else {
        enter_from_firmware();
    }
    sync();
    // Vector table at 0x20001000 (MSP, entry), then: ldr r0,=AIRCR; ldr r1,=key|SYSRESETREQ; str; b .
    const Bytes program = {0x00, 0x20, 0x00, 0x20, 0x09, 0x10, 0x00, 0x20, 0x01, 0x48, 0x02, 0x49,
                           0x01, 0x60, 0xFE, 0xE7, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};
    write(0x20001000, program);
    events.clear();
    go(0x20001000);
    board->run_for_seconds(1e-3);
    ASSERT_EQ(kinds(), GetParam().events);
    EXPECT_EQ(events[1].boot0, GetParam().boot0);
    // The reset follows the store's block (four instructions from the Go), not the next event.
    EXPECT_LT(events[1].seconds - events[0].seconds, 1e-6);
    EXPECT_EQ(board->rom_active(), GetParam().boot0);
    if (GetParam().boot0) {
        sync();
    } else {
        EXPECT_LT(board->cpu().pc() - kFlashBase, kFlashSize) << "runs the image from flash";
        board->boot();
        board->send('$');
        EXPECT_TRUE(board->run_until([&] { return rigtest::lines_of(board->received()).size() == 1; }, 0.1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ResetRequest,
    ::testing::Values(Boot0Case{"Boot0Low", false, {BoardEvent::Kind::Go, BoardEvent::Kind::Reset}},
                      Boot0Case{"Boot0High",
                                true,
                                {BoardEvent::Kind::Go, BoardEvent::Kind::Reset,
                                 BoardEvent::Kind::BootloaderEntered}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomOnBoard, RefusedWriteLeavesTheRunningImageAlone) {
    enter_from_firmware();
    sync();
    const Bytes before = flash(kFlashBase, 0x4000);
    // Programmed flash cannot take new data without an erase; a wrong data checksum is refused too.
    ASSERT_EQ(exchange({0x31, 0xCE}, 1), Bytes{kAck});
    ASSERT_EQ(exchange(with_address({}, kFlashBase + 0x100), 1), Bytes{kAck});
    EXPECT_EQ(exchange(data_block(Bytes(16, 0x55)), 1), Bytes{kNack});
    ASSERT_EQ(exchange({0x31, 0xCE}, 1), Bytes{kAck});
    ASSERT_EQ(exchange(with_address({}, kFlashBase + 0x8000), 1), Bytes{kAck});
    Bytes bad = data_block(Bytes(16, 0x55));
    bad.back() ^= 1;
    EXPECT_EQ(exchange(bad, 1), Bytes{kNack});
    EXPECT_EQ(flash(kFlashBase, 0x4000), before);
    EXPECT_EQ(flash(kFlashBase + 0x8000, 16), Bytes(16, 0xFF));
    go(kFlashBase);
    board->boot();
    board->send('$');
    EXPECT_TRUE(board->run_until([&] { return rigtest::lines_of(board->received()).size() == 1; }, 0.1));
}

}  // namespace
}  // namespace sim
