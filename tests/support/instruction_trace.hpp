#pragma once
// The path the image's code takes: the addresses of the instructions a board executes from the first
// entry into a function in the next control cycle, as the board's own record of the blocks it runs
// gives them (Cpu::trace_code), on a board without the bus delay's skip. The reference for the
// debugger's steps, which go through other machinery (a code hook that halts the core).
#include <cstdint>
#include <vector>

#include "sim/board/board.hpp"

namespace rigtest {

inline std::vector<std::uint32_t> traced_path(sim::BoardOptions o, const char* function, std::size_t count) {
    o.leaf_skip = false;
    sim::Board board(o);
    board.boot();
    const std::uint32_t entry = board.symbol(function) & ~1u;
    std::vector<std::uint32_t> path;
    board.cpu().trace_code([&](std::uint32_t a) {
        if ((path.empty() && a == entry) || (!path.empty() && path.size() < count)) path.push_back(a);
    });
    board.send('$');
    board.run_until([&] { return path.size() >= count; }, 0.1);
    board.cpu().trace_code(nullptr);
    return path;
}

}  // namespace rigtest
