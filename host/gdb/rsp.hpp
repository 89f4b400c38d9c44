#pragma once
// GDB remote serial protocol framing: packets are "$" payload "#" two hex digits of the payload's sum
// modulo 256. Inside a payload '#', '$', '}' and '*' are escaped as '}' followed by the byte XOR 0x20
// (gdb sends binary data that way in X packets; '*' would start a run-length code). A 0x03 byte outside
// a packet is gdb's interrupt (Ctrl-C). Each packet is acknowledged with '+' (or '-' for a bad
// checksum, which makes the sender repeat it) until both sides agree on QStartNoAckMode.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rig::gdb {

// One thing read from the connection.
struct RspInput {
    enum class Kind { Packet, Interrupt, Ack, Nack, BadChecksum, TooLong };
    Kind kind;
    std::string payload;  // Packet: as received, escapes still in it (only X and binary packets carry any)
};

// Splits the byte stream from gdb into packets, interrupts and acknowledgements. Bytes between
// packets other than those are line noise and are dropped, as gdb's own reader does. A payload longer
// than max_payload is not kept: its bytes are skipped up to its '#', and it is reported TooLong.
class RspReader {
  public:
    explicit RspReader(std::size_t max_payload) : max_payload_(max_payload) {}
    std::vector<RspInput> feed(std::string_view bytes);

  private:
    enum class State { Idle, Payload, Check1, Check2 };
    const std::size_t max_payload_;
    bool too_long_ = false;
    State state_ = State::Idle;
    std::string payload_;
    std::uint8_t sum_ = 0;
    int check_ = 0;
};

// "$payload#cs" with the payload escaped where it has to be.
std::string rsp_frame(std::string_view payload);
// Undoes the '}' escapes of binary data (X packets).
std::string rsp_unescape(std::string_view data);

// Hex helpers of the protocol: bytes as two lower-case digits each, in memory order.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A 32-bit register value in target (little-endian) byte order: 0x12345678 -> "78563412".
std::string le32_hex(std::uint32_t value);
std::optional<std::uint32_t> le32_from_hex(std::string_view hex);
// A plain hex number as in "m20000000,4"; nullopt when empty, too long or not hex.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

}  // namespace rig::gdb
