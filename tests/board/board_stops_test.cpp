// The same image with the same host bytes gives the same run whatever instants the caller stops the
// board at: a run cut into slices of a few hundred cycles sends the same bytes at the same cycles and
// puts the same pulses on the pins as one that runs from one host byte to the next.
#include <algorithm>

#include "board_fixture.hpp"

namespace sim {
namespace {

struct Observed {
    std::vector<std::pair<std::uint8_t, Cycles>> bytes;  // what the host received, with its end
    std::vector<PwmFall> falls;
    Cycles worst_fall_lag = 0;  // how late a fall reached its listener
};

// "$" every 6 ms of virtual time (a control cycle takes about 5.6) from a fixed cycle after the boot;
// `slice` > 0 cuts the run into pieces of that many cycles besides.
Observed run_polls(Cycles slice) {
    ConstantImuSource imu(rigtest::rolling_truth(12.0, 0.3));
    BoardOptions o = rigtest::image_options();
    o.imu = &imu;
    Board board(o);
    Observed seen;
    board.on_pwm_fall([&](const PwmFall& f) {
        seen.falls.push_back(f);
        seen.worst_fall_lag = std::max(seen.worst_fall_lag, board.now() - f.at);
    });
    board.boot();
    board.clear_received();
    constexpr Cycles kPollEvery = 72'000 * 6;
    constexpr int kPolls = 8;
    const Cycles first = (board.now() / 1'000'000 + 1) * 1'000'000;
    const Cycles end = first + kPolls * kPollEvery;
    Cycles next_poll = first;
    board.send_at('$', next_poll);
    while (board.now() < end) {
        if (board.now() >= next_poll && next_poll + kPollEvery < end) {
            next_poll += kPollEvery;
            board.send_at('$', next_poll);
        }
        Cycles until = std::min(end, next_poll > board.now() ? next_poll : end);
        if (slice) until = std::min(until, board.now() + slice);
        board.run_until(until);
    }
    for (const auto& r : board.received()) seen.bytes.emplace_back(r.byte, r.end);
    return seen;
}

TEST(BoardStops, ARunCutAnywhereSendsTheSameBytesAtTheSameCycles) {
    REQUIRE_IMAGE();
    const Observed whole = run_polls(0);
    const auto line_ends =
        std::count_if(whole.bytes.begin(), whole.bytes.end(), [](const auto& b) { return b.first == '\r'; });
    ASSERT_GE(line_ends, 7);            // a line for each "$" but perhaps the last
    ASSERT_GE(whole.falls.size(), 8u);  // two 20 ms periods of four channels at least
    // Each pulse reaches the rig's ESCs at its falling edge, not at the end of its 20 ms period.
    EXPECT_LT(whole.worst_fall_lag, 72u * 20) << "cycles";
    // Slices that cut the busy-poll of a transmitted byte just before the byte ends, and blocks that a
    // taken branch leads to (soft-float code), among others.
    for (const Cycles slice : {331u, 1009u}) {
        const Observed cut = run_polls(slice);
        EXPECT_EQ(cut.bytes, whole.bytes) << "slices of " << slice << " cycles";
        EXPECT_EQ(cut.falls, whole.falls) << "slices of " << slice << " cycles";
    }
}

}  // namespace
}  // namespace sim
