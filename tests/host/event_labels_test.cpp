// Event labels in a plot: none overlaps another or the legend, each stays beside its own line and inside
// the panel, and every event is either labelled or numbered with its text in the list, on inputs crowded
// in the ways a run gives them (a burst at one moment, events under the legend, at the right edge, many).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/report/event_labels.hpp"

namespace {

using rig::report::EventMark;
using rig::report::PixelBox;

const PixelBox kArea{80, 52, 1170, 330};
const PixelBox kLegend{900, 50, 1170, 100};

std::vector<EventMark> evenly(int n, double from, double to, const std::string& text) {
    std::vector<EventMark> m;
    for (int i = 0; i < n; ++i)
        m.push_back({from + (to - from) * i / (n > 1 ? n - 1 : 1), text + std::to_string(i)});
    return m;
}

struct Case {
    const char* name;
    std::vector<EventMark> marks;
    bool numbered;  // expected: too crowded for the texts
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"two apart", {{200, "poke 1 N·m"}, {700, "weak motor ch4 x0.6"}}, false});
    c.push_back({"three at one moment", evenly(3, 400, 400, "sensor fault "), false});
    c.push_back({"under the legend", evenly(3, 950, 1100, "reset "), false});
    c.push_back({"at the right edge", {{1168, "bootloader entered"}, {1169, "Go 0x08000000"}}, false});
    c.push_back({"at the left edge", {{81, "reset (BOOT0 high)"}, {82, "bootloader entered"}}, false});
    c.push_back({"a burst", evenly(12, 500, 520, "esc ch2 no_signal "), true});
    c.push_back({"many long ones", evenly(40, 90, 1160, "hung weight 0.2 kg at 0.15 m "), true});
    c.push_back({"hundreds", evenly(300, 85, 1165, "poke "), true});
    return c;
}

TEST(EventLabels, NoneOverlapsAnotherOrTheLegendAndEachSitsBesideItsLine) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto p = rig::report::place_event_labels(c.marks, kArea, {kLegend}, 5, 8);
        EXPECT_EQ(p.numbered, c.numbered);
        ASSERT_EQ(p.labels.size(), c.marks.size());
        std::size_t drawn = 0;
        for (std::size_t i = 0; i < p.labels.size(); ++i) {
            const auto& l = p.labels[i];
            EXPECT_EQ(l.text, p.numbered ? std::to_string(i + 1) : c.marks[i].text);
            if (!l.drawn) continue;
            ++drawn;
            EXPECT_TRUE(l.box.inside(kArea)) << i;
            EXPECT_FALSE(l.box.overlaps(kLegend)) << i;
            EXPECT_GE(l.box.x1 - l.box.x0, rig::report::label_width_px(l.text) - 1e-9) << i;
            // Beside its own line: starting just right of it, or ending just left of it.
            const double x = c.marks[i].x_px;
            EXPECT_TRUE(std::abs(l.box.x0 - (x + rig::report::kLabelGapPx)) < 1e-9 ||
                        std::abs(l.box.x1 - (x - rig::report::kLabelGapPx)) < 1e-9)
                << i << " at " << x << ": " << l.box.x0 << ".." << l.box.x1;
            for (std::size_t j = 0; j < i; ++j) {
                if (p.labels[j].drawn) {
                    EXPECT_FALSE(l.box.overlaps(p.labels[j].box)) << i << " and " << j;
                }
            }
        }
        // Every text or number is drawn; only where hundreds of events share the panel's pixels may
        // some numbers find no room (their texts are in the list under the plot).
        if (c.marks.size() <= 40) {
            EXPECT_EQ(drawn, c.marks.size());
        } else {
            EXPECT_GT(drawn, 0u);
        }
    }
}

TEST(EventLabels, WidthsHoldTheRenderedText) {
    // Measured on pngcairo's rendering of the plots' font: these strings take 411, 383, 459 and 489 px.
    struct Width {
        const char* text;
        double rendered_px;
    } widths[] = {{"poke 1.0 N·m at 5 s; esc ch2 no_signal WWWMMM 0123456789", 411},
                  {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 383},
                  {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ", 459},
                  {"mmmmmmmmmmwwwwwwwwwwMMMMMMMMMMWWWWWWWWWW", 489}};
    for (const auto& w : widths) EXPECT_GE(rig::report::label_width_px(w.text), w.rendered_px) << w.text;
}

}  // namespace
