#include "common/telemetry/line_decoder.hpp"

#include <cstdio>
#include <type_traits>

namespace rig::telemetry {
namespace {

bool is_digit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

enum class Status { Incomplete, Complete, Fail };

struct Scan {
    Status status = Status::Incomplete;
    std::size_t offset = 0;  // Fail: the byte that did not fit; Incomplete: the next byte wanted
    std::string expected;
    Line line;
};

// Checks bytes against the line format from their first byte. Only the last byte can make a prefix
// fail, because the decoder scans again after each byte.
class Scanner {
  public:
    explicit Scanner(std::span<const std::uint8_t> b) : b_(b) {}

    Scan run() {
        static constexpr const char* kAngleNames[] = {"pitch", "roll", "yaw"};
        Angle* angles[] = {&out_.line.pitch, &out_.line.roll, &out_.line.yaw};
        for (int f = 0; f < 3; ++f) {
            if (!angle(kAngleNames[f], *angles[f])) return out_;
            if (!want('@', [&] { return std::string("'@' after ") + kAngleNames[f]; })) return out_;
        }
        if (!compare("ch2", out_.line.ch2_ticks)) return out_;
        if (!want('@', "'@' after ch2")) return out_;
        if (!compare("ch4", out_.line.ch4_ticks)) return out_;
        if (!want('\n', "LF (0x0A) ending the line after ch4")) return out_;
        if (!want('\r', "CR (0x0D) after the LF")) return out_;
        out_.status = Status::Complete;
        out_.offset = pos_;
        return out_;
    }

  private:
    // What a byte should have been, put into words only when the scan ends there: the line is scanned
    // again after each byte it gets, so texts built for every byte would cost more than the scan.
    template <class Expected>
    static std::string text_of(const Expected& expected) {
        if constexpr (std::is_invocable_v<const Expected&>)
            return expected();
        else
            return std::string(expected);
    }

    // Returns false when the scan ends here (out of bytes or a mismatch); out_ then says why.
    template <class Pred, class Expected>
    bool take(Pred pred, const Expected& expected, std::uint8_t* got = nullptr) {
        if (pos_ >= b_.size() || !pred(b_[pos_])) {
            out_.status = pos_ >= b_.size() ? Status::Incomplete : Status::Fail;
            out_.offset = pos_;
            out_.expected = text_of(expected);
            return false;
        }
        if (got) *got = b_[pos_];
        ++pos_;
        return true;
    }
    template <class Expected>
    bool want(std::uint8_t c, const Expected& expected) {
        return take([c](std::uint8_t b) { return b == c; }, expected);
    }
    bool peek(std::uint8_t c) const { return pos_ < b_.size() && b_[pos_] == c; }
    bool peek_digit() const { return pos_ < b_.size() && is_digit(b_[pos_]); }

    bool angle(const std::string& name, Angle& a) {
        bool negative = false;
        std::uint8_t d = 0;
        if (peek('-')) {
            negative = true;
            ++pos_;
            if (!take(
                    is_digit, [&] { return "a digit after '-' in " + name; }, &d))
                return false;
        } else if (!take(
                       is_digit, [&] { return "a digit or '-' starting " + name; }, &d)) {
            return false;
        }
        long whole = d - '0';
        if (d == '0') {
            if (!want('.', [&] { return "'.' in " + name + " (a leading 0 stands alone)"; })) return false;
        } else {
            int digits = 1;
            while (digits < 3 && peek_digit()) {
                whole = whole * 10 + (b_[pos_++] - '0');
                ++digits;
            }
            const auto what = [&] {
                return digits < 3 ? "a digit or '.' in " + name
                                  : "'.' in " + name + " (at most 3 integer digits)";
            };
            if (!want('.', what)) return false;
        }
        long frac = 0;
        for (int k = 0; k < 4; ++k) {
            if (!take(
                    is_digit, [&] { return "decimal " + std::to_string(k + 1) + " of 4 in " + name; }, &d))
                return false;
            frac = frac * 10 + (d - '0');
        }
        if (!want(0x00, [&] { return "0x00 after the fourth decimal of " + name; })) return false;
        // One division of the exact count of ten-thousandths: the nearest double to the text, as strtod
        // gives it. Whole plus fraction rounds twice and is one step off for 0.4 % of the values, which
        // shows when the value is printed to fewer digits (4.5650 would print as 4.56 instead of 4.57).
        const double mag = static_cast<double>(whole * 10000 + frac) / 10000.0;
        a.deg = negative ? -mag : mag;
        a.out_of_range = whole >= 256;
        return true;
    }

    bool compare(const std::string& name, std::optional<int>& v) {
        std::uint8_t first = 0;
        if (!take([](std::uint8_t b) { return is_digit(b) || b == '-'; },
                  [&] { return "a digit or '-' starting the five-character " + name; }, &first))
            return false;
        if (first == '-') {
            // A negative compare value is sent as "-----".
            for (int k = 1; k < 5; ++k)
                if (!want('-', [&] {
                        return "'-' (character " + std::to_string(k + 1) + " of \"-----\") in " + name;
                    }))
                    return false;
            v.reset();
            return true;
        }
        int value = first - '0';
        std::uint8_t d = 0;
        for (int k = 1; k < 5; ++k) {
            if (!take(
                    is_digit, [&] { return "digit " + std::to_string(k + 1) + " of 5 in " + name; }, &d))
                return false;
            value = value * 10 + (d - '0');
        }
        v = value;
        return true;
    }

    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
    Scan out_;
};

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 3);
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string DecodeError::describe() const {
    char head[96];
    std::string s;
    if (truncated || offset >= raw.size()) {
        std::snprintf(head, sizeof head, "line cut short after %zu bytes: expected ", raw.size());
        s = head + expected + " next";
    } else {
        std::snprintf(head, sizeof head, " at byte %zu, got 0x%02X", offset, raw[offset]);
        s = "expected " + expected + head;
    }
    return s + " [" + std::to_string(raw.size()) + " bytes: " + to_hex(raw) + "]";
}

bool LineDecoder::may_start(std::uint8_t byte) const {
    if (byte == '-') return true;
    if (!is_digit(byte)) return false;
    return !prev_ || !(is_digit(*prev_) || *prev_ == '.' || *prev_ == '-');
}

void LineDecoder::drop(std::uint8_t byte) {
    if (dropped_.empty()) {
        dropped_offset_ = 0;
        dropped_expected_ = "the start of a line (a digit or '-')";
    }
    dropped_.push_back(byte);
}

void LineDecoder::report_dropped(double time_s, bool truncated, std::vector<Event>& out) {
    if (dropped_.empty()) return;
    DecodeError e;
    e.raw = std::move(dropped_);
    e.offset = dropped_offset_;
    e.expected = std::move(dropped_expected_);
    e.truncated = truncated || e.offset >= e.raw.size();
    e.time_s = time_s;
    out.emplace_back(std::move(e));
    dropped_.clear();
    dropped_expected_.clear();
    dropped_offset_ = 0;
}

void LineDecoder::reject_candidate(std::size_t fail_offset, std::string expected) {
    std::vector<std::uint8_t> c = std::move(candidate_);
    candidate_.clear();
    if (dropped_.empty()) {
        dropped_offset_ = fail_offset;
        dropped_expected_ = std::move(expected);
    }
    // The rest of the rejected bytes may hold the start of the next line; look from the second byte.
    std::size_t restart = c.size();
    for (std::size_t p = 1; p < c.size(); ++p) {
        prev_ = c[p - 1];
        if (may_start(c[p])) {
            restart = p;
            break;
        }
    }
    dropped_.insert(dropped_.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(restart));
    prev_ = c[restart - 1];
    pending_refeed_.assign(c.begin() + static_cast<std::ptrdiff_t>(restart), c.end());
}

void LineDecoder::push_line_byte(std::uint8_t byte, double time_s, std::vector<Event>& out) {
    if (candidate_.empty()) {
        if (may_start(byte)) {
            candidate_.push_back(byte);
        } else {
            drop(byte);
            prev_ = byte;
        }
        return;
    }
    candidate_.push_back(byte);
    Scan r = Scanner(candidate_).run();
    switch (r.status) {
        case Status::Incomplete:
            return;
        case Status::Complete: {
            report_dropped(time_s, false, out);
            r.line.raw = std::move(candidate_);
            r.line.time_s = time_s;
            candidate_.clear();
            prev_ = byte;
            out.emplace_back(std::move(r.line));
            return;
        }
        case Status::Fail:
            reject_candidate(r.offset, std::move(r.expected));
            return;
    }
}

void LineDecoder::push(std::uint8_t byte, double time_s, std::vector<Event>& out) {
    pending_refeed_.clear();
    push_line_byte(byte, time_s, out);
    // Bytes handed back by a rejected candidate are read again; that can reject again, at most as
    // many times as a line has bytes.
    while (!pending_refeed_.empty()) {
        std::vector<std::uint8_t> again = std::move(pending_refeed_);
        pending_refeed_.clear();
        for (std::size_t i = 0; i < again.size(); ++i) {
            push_line_byte(again[i], time_s, out);
            if (!pending_refeed_.empty()) {
                pending_refeed_.insert(pending_refeed_.end(),
                                       again.begin() + static_cast<std::ptrdiff_t>(i) + 1, again.end());
                break;
            }
        }
    }

    // Garbage that ends in LF CR ends where a line would: report it now rather than with the next line.
    if (candidate_.empty() && dropped_.size() >= 2 && dropped_[dropped_.size() - 2] == '\n' &&
        dropped_.back() == '\r')
        report_dropped(time_s, false, out);

    // The banner has no digit and no '-', so all of its bytes have been dropped by now.
    if (byte == static_cast<std::uint8_t>(kBootloaderBanner[banner_matched_])) {
        ++banner_matched_;
    } else {
        banner_matched_ = byte == static_cast<std::uint8_t>(kBootloaderBanner[0]) ? 1 : 0;
    }
    if (banner_matched_ == kBootloaderBanner.size()) {
        banner_matched_ = 0;
        if (dropped_.size() >= kBootloaderBanner.size()) {
            dropped_.resize(dropped_.size() - kBootloaderBanner.size());
            report_dropped(time_s, false, out);
        }
        out.emplace_back(BootloaderBanner{time_s});
    }

    // Endless garbage is reported in pieces rather than held; bytes that may be the start of the banner
    // stay back, so that a banner is one event and never also part of a bad line.
    if (candidate_.empty() && dropped_.size() >= kMaxGarbageBytes + banner_matched_) {
        const auto keep = static_cast<std::ptrdiff_t>(banner_matched_);
        std::vector<std::uint8_t> tail(dropped_.end() - keep, dropped_.end());
        dropped_.resize(dropped_.size() - banner_matched_);
        report_dropped(time_s, false, out);
        dropped_ = std::move(tail);
    }
}

std::vector<Event> LineDecoder::feed(std::span<const std::uint8_t> bytes, double time_s) {
    std::vector<Event> out;
    for (std::uint8_t b : bytes) push(b, time_s, out);
    return out;
}

std::vector<Event> LineDecoder::feed(std::string_view bytes, double time_s) {
    return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), time_s);
}

std::vector<Event> LineDecoder::flush(double time_s) {
    std::vector<Event> out;
    if (!candidate_.empty()) {
        Scan r = Scanner(candidate_).run();
        if (dropped_.empty()) {
            dropped_offset_ = dropped_.size() + r.offset;
            dropped_expected_ = std::move(r.expected);
        }
        dropped_.insert(dropped_.end(), candidate_.begin(), candidate_.end());
        candidate_.clear();
    }
    report_dropped(time_s, false, out);
    prev_.reset();
    banner_matched_ = 0;
    return out;
}

}  // namespace rig::telemetry
