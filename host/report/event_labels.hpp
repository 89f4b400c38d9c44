#pragma once
// Where the labels of a plot's event marks go, so that no two of them overlap and none covers the
// legend, however close the events are. Pure geometry in pixels of the picture (x to the right, y down),
// with the text sizes of the pngcairo font the plots use (font ",10").
//
// Each label sits beside its event's line, to its right or, near the right edge, to its left, in the
// first row from the top of the panel where it is clear of the labels placed before it and of the
// obstacles (the legend). When a label finds no free row, the events are numbered instead: every mark
// carries its number, and the texts go into a list under the plot. A number that finds no free row
// either is left off the plot; its entry in the list still says its time.
#include <string>
#include <vector>

namespace rig::report {

struct PixelBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // left, top, right, bottom
    bool overlaps(const PixelBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool inside(const PixelBox& o) const { return x0 >= o.x0 && x1 <= o.x1 && y0 >= o.y0 && y1 <= o.y1; }
};

// Text metrics of the plots' font, with room to spare: a box drawn this size holds the text.
inline constexpr double kLabelHeightPx = 15;
inline constexpr double kLabelRowPx = 17;  // one row of labels under the other
inline constexpr double kLabelGapPx = 4;   // between a line and its label
double label_width_px(const std::string& text);

struct EventMark {
    double x_px;       // the event's line
    std::string text;  // what happened
};

struct PlacedLabel {
    std::string text;  // the event's text, or its number
    PixelBox box;      // where the text is drawn (left-aligned in the box, centred vertically)
    bool drawn = false;
};

struct LabelPlacement {
    bool numbered = false;
    std::vector<PlacedLabel> labels;  // one per mark, in the order given
};

// `area`: the part of the panel the labels may use; `obstacles`: what they must not cover. At most
// `max_rows` rows of texts, or `max_number_rows` of numbers.
LabelPlacement place_event_labels(const std::vector<EventMark>& marks, const PixelBox& area,
                                  const std::vector<PixelBox>& obstacles, int max_rows, int max_number_rows);

}  // namespace rig::report
