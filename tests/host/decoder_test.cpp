#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/telemetry/line_decoder.hpp"

using namespace std::string_literals;
using rig::telemetry::BootloaderBanner;
using rig::telemetry::DecodeError;
using rig::telemetry::Event;
using rig::telemetry::Line;
using rig::telemetry::LineDecoder;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<Line> lines_of(const std::vector<Event>& ev) {
    std::vector<Line> out;
    for (const auto& e : ev)
        if (auto* l = std::get_if<Line>(&e)) out.push_back(*l);
    return out;
}

std::vector<DecodeError> errors_of(const std::vector<Event>& ev) {
    std::vector<DecodeError> out;
    for (const auto& e : ev)
        if (auto* d = std::get_if<DecodeError>(&e)) out.push_back(*d);
    return out;
}

// Every byte fed comes back in exactly one line or one error, in order.
std::vector<std::uint8_t> accounted(const std::vector<Event>& ev) {
    std::vector<std::uint8_t> out;
    for (const auto& e : ev) {
        if (auto* l = std::get_if<Line>(&e)) out.insert(out.end(), l->raw.begin(), l->raw.end());
        if (auto* d = std::get_if<DecodeError>(&e)) out.insert(out.end(), d->raw.begin(), d->raw.end());
    }
    return out;
}

const std::string kExample = "1.5000\0@-12.2500\0@100.0000\0@01620@03600\n\r"s;
const std::string kOther = "-0.5000\0@3.1415\0@-179.9998\0@01700@03520\n\r"s;
const std::string kThird = "12.3450\0@0.0000\0@7.0000\0@02000@02000\n\r"s;

struct GoodCase {
    const char* name;
    std::string text;
    double pitch, roll, yaw;
    bool pitch_oor, roll_oor, yaw_oor;
    std::optional<int> ch2, ch4;
};

class WellFormedLine : public ::testing::TestWithParam<GoodCase> {};

TEST_P(WellFormedLine, DecodesEveryField) {
    const GoodCase& c = GetParam();
    LineDecoder d;
    const auto ev = d.feed(c.text, 2.5);
    ASSERT_EQ(ev.size(), 1u);
    const Line* l = std::get_if<Line>(&ev[0]);
    ASSERT_NE(l, nullptr) << std::get<DecodeError>(ev[0]).describe();
    EXPECT_DOUBLE_EQ(l->pitch.deg, c.pitch);
    EXPECT_DOUBLE_EQ(l->roll.deg, c.roll);
    EXPECT_DOUBLE_EQ(l->yaw.deg, c.yaw);
    EXPECT_EQ(l->pitch.out_of_range, c.pitch_oor);
    EXPECT_EQ(l->roll.out_of_range, c.roll_oor);
    EXPECT_EQ(l->yaw.out_of_range, c.yaw_oor);
    EXPECT_EQ(l->out_of_range(), c.pitch_oor || c.roll_oor || c.yaw_oor);
    EXPECT_EQ(l->ch2_ticks, c.ch2);
    EXPECT_EQ(l->ch4_ticks, c.ch4);
    EXPECT_EQ(l->raw, bytes(c.text));
    EXPECT_EQ(l->time_s, 2.5);
    EXPECT_TRUE(d.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WellFormedLine,
    ::testing::Values(GoodCase{"Example", kExample, 1.5, -12.25, 100.0, false, false, false, 1620, 3600},
                      GoodCase{"Negative", "-0.5000\0@-3.1415\0@-179.9998\0@01620@03600\n\r"s, -0.5, -3.1415,
                               -179.9998, false, false, false, 1620, 3600},
                      // Shortest possible line, 37 bytes; also what a NaN angle looks like on the wire.
                      GoodCase{"Shortest", "0.0000\0@0.0000\0@0.0000\0@00000@00000\n\r"s, 0, 0, 0, false,
                               false, false, 0, 0},
                      // Longest possible line, 46 bytes.
                      GoodCase{"Longest", "-180.0099\0@-179.9998\0@-255.9999\0@32767@03600\n\r"s, -180.0099,
                               -179.9998, -255.9999, false, false, false, 32767, 3600},
                      GoodCase{"NegativeZero", "-0.0000\0@9.9999\0@10.0000\0@01650@01650\n\r"s, 0, 9.9999,
                               10.0, false, false, false, 1650, 1650},
                      GoodCase{"Saturated", "999.9999\0@-999.9999\0@1.0000\0@01620@01620\n\r"s, 999.9999,
                               -999.9999, 1.0, true, true, false, 1620, 1620},
                      GoodCase{"NegativeCompare", "1.0000\0@2.0000\0@3.0000\0@-----@03600\n\r"s, 1, 2, 3,
                               false, false, false, std::nullopt, 3600}),
    [](const auto& info) { return info.param.name; });

// The angle is the double nearest its text, as any reader of the text gets it: a value one step off
// rounds the other way when shown to two decimals ("4.5650" as 4.56 beside a client's 4.57).
TEST(LineDecoder, AngleIsTheNearestDoubleToItsText) {
    for (const char* whole : {"1", "-4", "12"}) {  // wholes where adding the fraction rounds wrong most
        std::string stream;
        std::vector<std::string> texts;
        for (int frac = 0; frac < 3000; ++frac) {
            char text[16];
            std::snprintf(text, sizeof text, "%s.%04d", whole, frac);
            texts.push_back(text);
            stream += "0.0000\0@"s + text + "\0@0.0000\0@01620@03600\n\r"s;
        }
        LineDecoder d;
        const auto ls = lines_of(d.feed(stream, 0));
        ASSERT_EQ(ls.size(), texts.size());
        for (std::size_t i = 0; i < ls.size(); ++i)
            ASSERT_EQ(ls[i].roll.deg, std::strtod(texts[i].c_str(), nullptr)) << texts[i];
    }
}

TEST(LineDecoder, ExampleLineIsTheFortyOneBytesOnTheWire) {
    const auto wire = from_hex(
        "31 2E 35 30 30 30 00 40 2D 31 32 2E 32 35 30 30 00 40 31 30 30 2E 30 30 30 30 00 40 30 31 36 32 30 "
        "40 30 "
        "33 36 30 30 0A 0D");
    ASSERT_EQ(wire.size(), 41u);
    LineDecoder d;
    const auto ls = lines_of(d.feed(wire, 0));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].pitch.deg, 1.5);
    EXPECT_EQ(ls[0].roll.deg, -12.25);
    EXPECT_EQ(ls[0].yaw.deg, 100.0);
    EXPECT_EQ(ls[0].ch2_ticks, 1620);
    EXPECT_EQ(ls[0].ch4_ticks, 3600);
}

TEST(LineDecoder, ShortestAndLongestLinesHaveTheirLengths) {
    EXPECT_EQ(("0.0000\0@0.0000\0@0.0000\0@00000@00000\n\r"s).size(), rig::telemetry::kMinLineBytes);
    EXPECT_EQ(("-180.0099\0@-179.9998\0@-255.9999\0@32767@03600\n\r"s).size(), rig::telemetry::kMaxLineBytes);
}

TEST(LineDecoder, LineSplitAtEveryPointDecodesOnce) {
    for (std::size_t cut = 1; cut < kExample.size(); ++cut) {
        LineDecoder d;
        const auto first = d.feed(kExample.substr(0, cut), 1.0);
        EXPECT_TRUE(first.empty()) << "cut " << cut;
        EXPECT_FALSE(d.idle());
        const auto second = d.feed(kExample.substr(cut), 2.0);
        const auto ls = lines_of(second);
        ASSERT_EQ(second.size(), 1u) << "cut " << cut;
        ASSERT_EQ(ls.size(), 1u) << "cut " << cut;
        EXPECT_EQ(ls[0].roll.deg, -12.25);
        EXPECT_EQ(ls[0].raw, bytes(kExample));
        EXPECT_EQ(ls[0].time_s, 2.0) << "stamped with the chunk that completed it";
    }
}

TEST(LineDecoder, ByteByByteStreamOfLines) {
    const std::string stream = kExample + kOther + kThird;
    LineDecoder d;
    std::vector<Event> ev;
    for (char c : stream)
        for (auto& e : d.feed(std::string(1, c), 0)) ev.push_back(e);
    const auto ls = lines_of(ev);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ls[0].raw, bytes(kExample));
    EXPECT_EQ(ls[1].raw, bytes(kOther));
    EXPECT_EQ(ls[2].raw, bytes(kThird));
}

struct BadCase {
    const char* name;
    std::string text;  // a whole malformed line, LF CR at its end
    std::size_t offset;
    const char* expected_contains;
};

class MalformedLine : public ::testing::TestWithParam<BadCase> {};

// Each malformed line is reported whole, with the byte that broke the format, and the line after it
// decodes.
TEST_P(MalformedLine, ReportedWithOffsetAndNextLineDecodes) {
    const BadCase& c = GetParam();
    LineDecoder d;
    const auto ev = d.feed(c.text + kOther, 0);
    ASSERT_EQ(ev.size(), 2u);
    const auto* e = std::get_if<DecodeError>(&ev[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->raw, bytes(c.text));
    EXPECT_EQ(e->offset, c.offset);
    EXPECT_NE(e->expected.find(c.expected_contains), std::string::npos) << e->expected;
    EXPECT_FALSE(e->truncated);
    const auto* l = std::get_if<Line>(&ev[1]);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->raw, bytes(kOther));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedLine,
    ::testing::Values(
        BadCase{"LeadingZero", "01.5000\0@-12.2500\0@100.0000\0@01620@03600\n\r"s, 1, "leading 0"},
        BadCase{"ThreeDecimals", "1.500\0@-12.2500\0@100.0000\0@01620@03600\n\r"s, 5,
                "decimal 4 of 4 in pitch"},
        BadCase{"FiveDecimals", "1.50000\0@-12.2500\0@100.0000\0@01620@03600\n\r"s, 6, "0x00"},
        BadCase{"FourIntegerDigits", "1.5000\0@1234.0000\0@100.0000\0@01620@03600\n\r"s, 11, "'.' in roll"},
        BadCase{"NoZeroAfterAngle", "1.5000\0@-12.2500@100.0000\0@01620@03600\n\r"s, 16, "0x00 after"},
        BadCase{"CommaForPoint", "1.5000\0@-12,2500\0@100.0000\0@01620@03600\n\r"s, 11, "in roll"},
        BadCase{"ShortCompare", "1.5000\0@-12.2500\0@100.0000\0@1620@03600\n\r"s, 32, "digit 5 of 5 in ch2"},
        BadCase{"MixedDashes", "1.5000\0@-12.2500\0@100.0000\0@01620@--36-\n\r"s, 36, "\"-----\""},
        BadCase{"CrLfOrder", "1.5000\0@-12.2500\0@100.0000\0@01620@03600\r\n"s, 39, "LF"},
        BadCase{"ExtraField", "1.5000\0@-12.2500\0@100.0000\0@01620@03600@00000\n\r"s, 39, "LF"}),
    [](const auto& info) { return info.param.name; });

struct TruncCase {
    std::size_t keep;
    const char* next_contains;
};

TEST(LineDecoder, TruncatedLineIsReportedOnFlushWithWhatCameNext) {
    const TruncCase cases[] = {
        {4, "decimal 3 of 4 in pitch"},
        {8, "'-' starting roll"},
        {32, "digit 5 of 5 in ch2"},
        {40, "CR"},
        {1, "'.'"},
    };
    for (const auto& c : cases) {
        LineDecoder d;
        EXPECT_TRUE(d.feed(kExample.substr(0, c.keep), 0).empty());
        const auto ev = d.flush(3.0);
        const auto es = errors_of(ev);
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_EQ(es.size(), 1u);
        EXPECT_TRUE(es[0].truncated);
        EXPECT_EQ(es[0].raw, bytes(kExample.substr(0, c.keep)));
        EXPECT_EQ(es[0].offset, c.keep);
        EXPECT_NE(es[0].expected.find(c.next_contains), std::string::npos)
            << c.keep << ": " << es[0].expected;
        EXPECT_TRUE(d.idle());
        // After the flush the next line starts cleanly.
        EXPECT_EQ(lines_of(d.feed(kOther, 0)).size(), 1u);
    }
}

TEST(LineDecoder, FlushWithNothingPendingReportsNothing) {
    LineDecoder d;
    EXPECT_TRUE(d.flush(0).empty());
    d.feed(kExample, 0);
    EXPECT_TRUE(d.flush(0).empty());
}

// A line that lost its tail and runs straight into the next lines: the stream is back in step by the
// last line and every byte is accounted for. Unless the cut leaves integer digits (or a '-') that the
// next line's leading digits would extend into a valid angle, which no decoder can tell from a real
// line, no line is made up either.
bool digits_could_join(const std::string& piece, const std::string& next) {
    if (next.empty() || !std::isdigit(static_cast<unsigned char>(next[0])) || piece.empty()) return false;
    std::size_t i = piece.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(piece[i - 1]))) --i;
    if (i == piece.size()) return piece.back() == '-';
    return i == 0 || piece[i - 1] != '.';
}

TEST(LineDecoder, LineCutAtAnyPointFollowedByLines) {
    const std::string orders[][3] = {{kExample, kOther, kThird},
                                     {kExample, kThird, kOther},
                                     {kOther, kExample, kThird},
                                     {kThird, kExample, kOther}};
    for (const auto& [a, b, c] : orders) {
        for (std::size_t cut = 1; cut < a.size(); ++cut) {
            const std::string piece = a.substr(0, cut);
            const std::string stream = piece + b + c;
            LineDecoder d;
            const auto ev = d.feed(stream, 0);
            const auto ls = lines_of(ev);
            ASSERT_FALSE(ls.empty()) << "cut " << cut;
            EXPECT_EQ(ls.back().raw, bytes(c)) << "cut " << cut;
            EXPECT_EQ(accounted(ev), bytes(stream)) << "cut " << cut;
            if (digits_could_join(piece, b)) continue;
            EXPECT_GE(errors_of(ev).size(), 1u) << "cut " << cut;
            for (const auto& l : ls)
                EXPECT_TRUE(l.raw == bytes(b) || l.raw == bytes(c))
                    << "cut " << cut << ": made up " << l.pitch.deg;
        }
    }
}

// A line that lost its first bytes, after a good line: once the cut is past the pitch text no false line
// can come of it, and the next line decodes.
TEST(LineDecoder, LineMissingItsHeadAfterALine) {
    const std::size_t pitch_field = std::string("1.5000\0@"s).size();
    for (std::size_t cut = pitch_field; cut < kExample.size(); ++cut) {
        const std::string stream = kOther + kExample.substr(cut) + kThird;
        LineDecoder d;
        const auto ev = d.feed(stream, 0);
        const auto ls = lines_of(ev);
        ASSERT_EQ(ls.size(), 2u) << "cut " << cut;
        EXPECT_EQ(ls[0].raw, bytes(kOther));
        EXPECT_EQ(ls[1].raw, bytes(kThird));
        EXPECT_EQ(errors_of(ev).size(), 1u) << "cut " << cut;
        EXPECT_EQ(accounted(ev), bytes(stream)) << "cut " << cut;
    }
}

struct GarbageCase {
    const char* name;
    std::string junk;
    std::size_t offset;
};

class GarbageBetweenLines : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageBetweenLines, ReportedAloneAndBothLinesDecode) {
    const GarbageCase& c = GetParam();
    LineDecoder d;
    const auto ev = d.feed(kExample + c.junk + kOther, 0);
    ASSERT_EQ(ev.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<Line>(ev[0]));
    const auto* e = std::get_if<DecodeError>(&ev[1]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->raw, bytes(c.junk));
    EXPECT_EQ(e->offset, c.offset);
    ASSERT_TRUE(std::holds_alternative<Line>(ev[2]));
    EXPECT_EQ(std::get<Line>(ev[2]).raw, bytes(kOther));
}

INSTANTIATE_TEST_SUITE_P(Junk, GarbageBetweenLines,
                         ::testing::Values(GarbageCase{"Letters", "xyz", 0}, GarbageCase{"CrLf", "\r\n", 0},
                                           GarbageCase{"Zeros", "\0\0\0"s, 0},
                                           GarbageCase{"HighBytes", "\xff\xfe\x80", 0},
                                           GarbageCase{"Separators", "@@", 0},
                                           GarbageCase{"DigitsThenLetter", "42x", 2},
                                           GarbageCase{"DashThenSpace", "- ", 1},
                                           GarbageCase{"HalfLineWithLineEnd", "1.5000\0@-1\n\r"s, 10}),
                         [](const auto& info) { return info.param.name; });

TEST(LineDecoder, GarbageEndingInLineEndIsReportedAtOnce) {
    LineDecoder d;
    const auto ev = d.feed("hello\n\r", 0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<DecodeError>(ev[0]).raw, bytes("hello\n\r"));
}

TEST(LineDecoder, RecognisesTheBootloaderBanner) {
    LineDecoder d;
    auto ev = d.feed(kExample + "Running bootloader...", 4.0);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Line>(ev[0]));
    ASSERT_TRUE(std::holds_alternative<BootloaderBanner>(ev[1]));
    EXPECT_EQ(std::get<BootloaderBanner>(ev[1]).time_s, 4.0);
    EXPECT_TRUE(d.idle());

    // Split, and after junk: the junk alone is the error.
    LineDecoder d2;
    EXPECT_TRUE(d2.feed("#Running boot", 0).empty());
    ev = d2.feed("loader...", 0);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<DecodeError>(ev[0]).raw, bytes("#"));
    EXPECT_TRUE(std::holds_alternative<BootloaderBanner>(ev[1]));

    // A near miss is garbage, not the banner.
    LineDecoder d3;
    ev = d3.feed("Running bootloader.." + kOther, 0);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<DecodeError>(ev[0]).raw, bytes("Running bootloader.."));
    EXPECT_TRUE(std::holds_alternative<Line>(ev[1]));
}

// Garbage is reported in pieces; a banner that straddles a piece's end is still one event, and none of
// its bytes is counted in a bad line.
TEST(LineDecoder, BannerAcrossTheGarbageLimitIsOneEvent) {
    for (std::size_t before = rig::telemetry::kMaxGarbageBytes - 15;
         before < rig::telemetry::kMaxGarbageBytes + 2; ++before) {
        LineDecoder d;
        auto ev = d.feed(std::string(before, '#') + "Running bootloader...", 1.0);
        const auto flushed = d.flush(1.0);
        ev.insert(ev.end(), flushed.begin(), flushed.end());
        std::size_t banners = 0, garbage = 0;
        for (const auto& e : ev) {
            if (std::holds_alternative<BootloaderBanner>(e)) ++banners;
            if (const auto* err = std::get_if<DecodeError>(&e)) {
                garbage += err->raw.size();
                EXPECT_EQ(std::string(err->raw.begin(), err->raw.end()).find('R'), std::string::npos);
            }
        }
        EXPECT_EQ(banners, 1u) << before << " bytes before it";
        EXPECT_EQ(garbage, before);
    }
}

TEST(LineDecoder, DescribeShowsHexOffsetAndExpectation) {
    LineDecoder d;
    const auto ev = d.feed("1.5x\n\r", 0);
    ASSERT_EQ(ev.size(), 1u);
    const std::string s = std::get<DecodeError>(ev[0]).describe();
    EXPECT_NE(s.find("31 2E 35 78 0A 0D"), std::string::npos) << s;
    EXPECT_NE(s.find("byte 3"), std::string::npos) << s;
    EXPECT_NE(s.find("0x78"), std::string::npos) << s;
    EXPECT_NE(s.find("decimal 2 of 4 in pitch"), std::string::npos) << s;
}

TEST(LineDecoder, EndlessGarbageIsReportedInBoundedPieces) {
    LineDecoder d;
    const auto ev = d.feed(std::string(5000, 'x'), 0);
    ASSERT_FALSE(ev.empty());
    for (const auto& e : errors_of(ev)) EXPECT_LE(e.raw.size(), 4 * rig::telemetry::kMaxLineBytes);
    const auto rest = d.flush(0);
    auto all = ev;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(accounted(all).size(), 5000u);
}

}  // namespace
