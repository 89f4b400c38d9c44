// The board as gdb's target: what a client may insert is bounded.
#include <gtest/gtest.h>

#include "common/chip/memory_map.hpp"
#include "host/gdb/board_target.hpp"
#include "sim/board/board.hpp"

namespace {

using rig::gdb::BoardTarget;
using rig::gdb::WatchKind;

TEST(BoardTarget, WatchpointsAreNotAccumulatedWithoutBound) {
    sim::BoardOptions o;
    o.image = KEL_ELF;
    sim::Board board(o);
    BoardTarget target(board);
    const std::uint32_t base = rig::chip::kSramBase + 0x100;
    // The same watchpoint again and again is one watchpoint: removing it once removes it.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(target.insert_watchpoint(WatchKind::Write, base, 4));
    EXPECT_TRUE(target.remove_watchpoint(WatchKind::Write, base, 4));
    // Distinct ones up to the limit, then refused; freeing one makes room for another.
    for (std::size_t i = 0; i < BoardTarget::kMaxWatchpoints; ++i)
        EXPECT_TRUE(target.insert_watchpoint(WatchKind::Write, base + 4 * static_cast<std::uint32_t>(i), 4))
            << i;
    const std::uint32_t next = base + 4 * static_cast<std::uint32_t>(BoardTarget::kMaxWatchpoints);
    EXPECT_FALSE(target.insert_watchpoint(WatchKind::Write, next, 4));
    EXPECT_FALSE(target.insert_watchpoint(WatchKind::Read, base, 4));  // another kind is another one
    EXPECT_TRUE(target.remove_watchpoint(WatchKind::Write, base, 4));
    EXPECT_TRUE(target.insert_watchpoint(WatchKind::Read, base, 4));
    target.clear_debug_points();
    EXPECT_TRUE(target.insert_watchpoint(WatchKind::Write, next, 4));
}

}  // namespace
