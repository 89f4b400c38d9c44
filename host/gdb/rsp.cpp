#include "host/gdb/rsp.hpp"

namespace rig::gdb {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool needs_escape(char c) {
    return c == '#' || c == '$' || c == '}' || c == '*';
}

}  // namespace

std::vector<RspInput> RspReader::feed(std::string_view bytes) {
    std::vector<RspInput> out;
    for (char c : bytes) {
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Payload;
                    payload_.clear();
                    sum_ = 0;
                    too_long_ = false;
                } else if (c == '\x03') {
                    out.push_back({RspInput::Kind::Interrupt, {}});
                } else if (c == '+') {
                    out.push_back({RspInput::Kind::Ack, {}});
                } else if (c == '-') {
                    out.push_back({RspInput::Kind::Nack, {}});
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Check1;
                } else if (c == '$') {  // a new packet before the old one ended: gdb gave up on it
                    payload_.clear();
                    sum_ = 0;
                    too_long_ = false;
                } else if (payload_.size() >= max_payload_) {
                    too_long_ = true;
                    payload_.clear();
                    payload_.shrink_to_fit();
                } else if (!too_long_) {
                    payload_.push_back(c);
                    sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                }
                break;
            case State::Check1:
                check_ = hex_digit(c);
                state_ = State::Check2;
                break;
            case State::Check2: {
                const int low = hex_digit(c);
                state_ = State::Idle;
                if (too_long_) {
                    out.push_back({RspInput::Kind::TooLong, {}});
                } else if (check_ < 0 || low < 0 || ((check_ << 4) | low) != sum_) {
                    out.push_back({RspInput::Kind::BadChecksum, std::move(payload_)});
                } else {
                    out.push_back({RspInput::Kind::Packet, std::move(payload_)});
                }
                payload_.clear();
                break;
            }
        }
    }
    return out;
}

std::string rsp_frame(std::string_view payload) {
    std::string out = "$";
    std::uint8_t sum = 0;
    auto put = [&](char c) {
        out.push_back(c);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    };
    for (char c : payload) {
        if (needs_escape(c)) {
            put('}');
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::string rsp_unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}' && i + 1 < data.size()) {
            out.push_back(static_cast<char>(data[++i] ^ 0x20));
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::string to_hex(std::string_view text) {
    return to_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::string le32_hex(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(b);
}

std::optional<std::uint32_t> le32_from_hex(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    const auto b = from_hex(hex);
    if (!b) return std::nullopt;
    return std::uint32_t{(*b)[0]} | std::uint32_t{(*b)[1]} << 8 | std::uint32_t{(*b)[2]} << 16 |
           std::uint32_t{(*b)[3]} << 24;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

}  // namespace rig::gdb
