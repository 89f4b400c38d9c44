#include "host/report/event_labels.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

namespace rig::report {

// Advance widths of the plots' sans font at 10 pt in pngcairo, measured on rendered text and rounded up:
// lower case, digits and punctuation about 7.4 px, capitals 9.1, m and w and their capitals up to 12.
double label_width_px(const std::string& text) {
    double w = 2;  // anti-aliased edges
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte: counted with its lead byte
        if (c == 'm' || c == 'w' || c == 'M' || c == 'W' || c == '@' || c == '%' || c >= 0x80)
            w += 12.5;
        else if (c >= 'A' && c <= 'Z')
            w += 9.5;
        else
            w += 7.8;
    }
    return w;
}

namespace {

bool clear(const PixelBox& b, const PixelBox& area, const std::vector<PixelBox>& taken,
           const std::vector<PixelBox>& obstacles) {
    if (!b.inside(area)) return false;
    const auto hits = [&](const PixelBox& o) { return b.overlaps(o); };
    return std::none_of(taken.begin(), taken.end(), hits) &&
           std::none_of(obstacles.begin(), obstacles.end(), hits);
}

// The first free place of a text of width `w` beside the line at `x`: row by row from the top, to the
// right of the line, else to its left.
std::optional<PixelBox> free_place(double x, double w, const PixelBox& area,
                                   const std::vector<PixelBox>& taken, const std::vector<PixelBox>& obstacles,
                                   int rows) {
    for (int r = 0; r < rows; ++r) {
        const double top = area.y0 + r * kLabelRowPx;
        for (const double left : {x + kLabelGapPx, x - kLabelGapPx - w}) {
            const PixelBox b{left, top, left + w, top + kLabelHeightPx};
            if (clear(b, area, taken, obstacles)) return b;
        }
    }
    return std::nullopt;
}

// Places every mark's text (the order of `by_x`); false as soon as one finds no place.
bool place_all(std::vector<PlacedLabel>& labels, const std::vector<EventMark>& marks,
               const std::vector<std::size_t>& by_x, const PixelBox& area,
               const std::vector<PixelBox>& obstacles, int rows, bool give_up_on_first_miss) {
    std::vector<PixelBox> taken;
    for (const std::size_t i : by_x) {
        const auto place =
            free_place(marks[i].x_px, label_width_px(labels[i].text), area, taken, obstacles, rows);
        if (!place) {
            if (give_up_on_first_miss) return false;
            continue;
        }
        labels[i].box = *place;
        labels[i].drawn = true;
        taken.push_back(*place);
    }
    return true;
}

}  // namespace

LabelPlacement place_event_labels(const std::vector<EventMark>& marks, const PixelBox& area,
                                  const std::vector<PixelBox>& obstacles, int max_rows, int max_number_rows) {
    std::vector<std::size_t> by_x(marks.size());
    std::iota(by_x.begin(), by_x.end(), std::size_t{0});
    std::stable_sort(by_x.begin(), by_x.end(),
                     [&](std::size_t a, std::size_t b) { return marks[a].x_px < marks[b].x_px; });

    LabelPlacement p;
    for (const auto& m : marks) p.labels.push_back({m.text, {}, false});
    if (place_all(p.labels, marks, by_x, area, obstacles, max_rows, true)) return p;

    p.numbered = true;
    for (std::size_t i = 0; i < marks.size(); ++i) p.labels[i] = {std::to_string(i + 1), {}, false};
    place_all(p.labels, marks, by_x, area, obstacles, max_number_rows, false);
    return p;
}

}  // namespace rig::report
