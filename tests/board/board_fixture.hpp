#pragma once
// A board running the real firmware image, for the board tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim/board/board.hpp"

namespace sim::test {

inline bool have_image() {
    return std::filesystem::exists(KEL_ELF);
}

#define REQUIRE_IMAGE()                                                                         \
    do {                                                                                        \
        if (!::sim::test::have_image()) GTEST_SKIP() << "firmware image " KEL_ELF " not built"; \
    } while (0)

inline BoardOptions image_options() {
    BoardOptions o;
    o.image = KEL_ELF;
    return o;
}

// One telemetry line as the host receives it (up to and including the CR).
struct Line {
    std::string bytes;
    Cycles end = 0;
};

// Splits what the host received into lines ended by LF CR; what follows the last CR is left out.
inline std::vector<Line> lines_of(const std::vector<ReceivedByte>& rx) {
    std::vector<Line> out;
    Line cur;
    for (const auto& r : rx) {
        cur.bytes.push_back(static_cast<char>(r.byte));
        if (r.byte == '\r') {
            cur.end = r.end;
            out.push_back(cur);
            cur = {};
        }
    }
    return out;
}

}  // namespace sim::test
