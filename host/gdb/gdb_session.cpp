#include "host/gdb/gdb_session.hpp"

#include <algorithm>
#include <cstdio>

#include "host/gdb/target_xml.hpp"

namespace rig::gdb {

namespace {

constexpr std::size_t kPacketSize = GdbSession::kMaxPacket;
constexpr std::uint32_t kMaxMemoryChunk = 0x1800;  // bytes per m reply: hex doubles it, under kPacketSize

std::string hex_size(std::size_t n) {
    char b[24];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// "ADDR,LEN" (and the rest after ':' when there is one).
struct Range {
    std::uint32_t address = 0, length = 0;
    std::string_view rest;
    bool ok = false;
};

Range parse_range(std::string_view args) {
    Range r;
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) return r;
    const auto colon = args.find(':', comma);
    const auto a = parse_hex_u32(args.substr(0, comma));
    const auto n =
        parse_hex_u32(args.substr(comma + 1, colon == std::string_view::npos ? colon : colon - comma - 1));
    if (!a || !n) return r;
    r.address = *a;
    r.length = *n;
    if (colon != std::string_view::npos) r.rest = args.substr(colon + 1);
    r.ok = true;
    return r;
}

}  // namespace

GdbSession::GdbSession(DebugTarget& target, std::function<void(std::string_view)> send)
    : target_(target), send_(std::move(send)) {}

void GdbSession::reply(std::string_view payload) {
    last_sent_ = rsp_frame(payload);
    send_(last_sent_);
}

void GdbSession::console(std::string_view text) {
    constexpr std::size_t kChunk = 256;
    for (std::size_t i = 0; i < text.size(); i += kChunk) reply("O" + to_hex(text.substr(i, kChunk)));
}

std::vector<Request> GdbSession::feed(std::string_view bytes) {
    std::vector<Request> requests;
    for (auto& in : reader_.feed(bytes)) {
        switch (in.kind) {
            case RspInput::Kind::Packet:
                if (ack_mode_) send_("+");
                handle(in.payload, requests);
                break;
            case RspInput::Kind::BadChecksum:
                if (ack_mode_) send_("-");  // gdb sends it again
                break;
            case RspInput::Kind::TooLong:
                if (ack_mode_) send_("+");  // sending it again would not shorten it
                reply("E.packet longer than the PacketSize of 0x" + hex_size(kPacketSize) + " bytes");
                break;
            case RspInput::Kind::Nack:
                if (!last_sent_.empty()) send_(last_sent_);
                break;
            case RspInput::Kind::Interrupt:
                if (running_) requests.push_back(Request::Interrupt);
                break;
            case RspInput::Kind::Ack:
                break;
        }
    }
    return requests;
}

void GdbSession::stopped(const StopInfo& why) {
    last_stop_ = why;
    if (!running_) return;
    running_ = false;
    if (!why.message.empty()) console(why.message + "\n");
    reply(stop_reply());
}

std::string GdbSession::stop_reply() const {
    char sig[4];
    std::snprintf(sig, sizeof sig, "%02x", last_stop_.signal & 0xFF);
    std::string s = std::string("T") + sig;
    if (last_stop_.watch) {
        static constexpr std::string_view kNames[] = {"watch", "rwatch", "awatch"};
        char addr[12];
        std::snprintf(addr, sizeof addr, "%x", last_stop_.watch_address);
        s += std::string(kNames[static_cast<int>(*last_stop_.watch)]) + ":" + addr + ";";
    } else if (last_stop_.breakpoint) {
        s += "swbreak:;";
    }
    return s + "thread:1;";
}

void GdbSession::handle(const std::string& p, std::vector<Request>& requests) {
    if (p.empty()) return reply("");
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
        case '?':
            return reply(stop_reply());
        case '!':
            return reply("OK");  // extended mode: the target stays when gdb disconnects
        case 'g':
            return reply(read_registers());
        case 'G':
            return reply(write_registers(args));
        case 'p': {
            const auto n = parse_hex_u32(args);
            if (!n || *n >= kRegisterCount) return reply("E01");
            return reply(le32_hex(target_.read_register(*n)));
        }
        case 'P': {
            const auto eq = args.find('=');
            const auto n = parse_hex_u32(args.substr(0, eq));
            const auto v = eq == std::string_view::npos ? std::nullopt : le32_from_hex(args.substr(eq + 1));
            if (!n || !v || *n >= kRegisterCount) return reply("E01");
            target_.write_register(*n, *v);
            return reply("OK");
        }
        case 'm':
            return reply(read_memory(args));
        case 'M':
            return reply(write_memory(args, false));
        case 'X':
            return reply(write_memory(args, true));
        case 'c':
        case 's':
        case 'C':
        case 'S': {
            // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the signal is not delivered (no OS here).
            std::string_view where = args;
            if (p[0] == 'C' || p[0] == 'S') {
                const auto semi = args.find(';');
                where = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
            }
            if (!where.empty()) {
                const auto a = parse_hex_u32(where);
                if (!a) return reply("E01");
                target_.write_register(kPc, *a);
            }
            running_ = true;
            requests.push_back(p[0] == 's' || p[0] == 'S' ? Request::Step : Request::Continue);
            return;
        }
        case 'Z':
            return reply(debug_point(args, true));
        case 'z':
            return reply(debug_point(args, false));
        case 'H':
        case 'T':
            return reply("OK");  // one thread
        case 'D':
            reply("OK");
            requests.push_back(Request::Detach);
            return;
        case 'k':
            requests.push_back(Request::Kill);  // gdb waits for no answer
            return;
        case 'Q':
            if (p == "QStartNoAckMode") {
                reply("OK");  // gdb acknowledges this answer, then neither side does any more
                ack_mode_ = false;
                return;
            }
            return reply("");
        case 'q':
            return reply(query(p));
        case 'v':
            if (starts_with(p, "vCont?")) return reply("vCont;c;C;s;S");
            if (starts_with(p, "vCont;")) {
                const std::string r = vcont(std::string_view(p).substr(6), requests);
                if (!r.empty()) reply(r);
                return;
            }
            if (starts_with(p, "vKill")) {
                reply("OK");
                requests.push_back(Request::Kill);
                return;
            }
            return reply("");  // vMustReplyEmpty, vFile, vRun, vAttach: not offered
        default:
            return reply("");  // unsupported
    }
}

std::string GdbSession::vcont(std::string_view args, std::vector<Request>& requests) {
    // One thread: the first action decides (gdb lists the specific thread's action first).
    const std::string_view action = args.substr(0, args.find(';'));
    if (action.empty()) return "E01";
    switch (action[0]) {
        case 'c':
        case 'C':
            running_ = true;
            requests.push_back(Request::Continue);
            return {};
        case 's':
        case 'S':
            running_ = true;
            requests.push_back(Request::Step);
            return {};
        default:
            return "E01";
    }
}

std::string GdbSession::query(std::string_view q) {
    if (starts_with(q, "qSupported")) {
        char b[96];
        std::snprintf(b, sizeof b,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;vContSupported+",
                      kPacketSize);
        return b;
    }
    if (q == "qAttached" || starts_with(q, "qAttached:")) return "1";  // quit detaches, it does not kill
    if (q == "qC") return "QC1";
    if (q == "qfThreadInfo") return "m1";
    if (q == "qsThreadInfo") return "l";
    if (starts_with(q, "qSymbol")) return "OK";
    if (starts_with(q, "qXfer:features:read:")) return xfer(q.substr(20));
    if (starts_with(q, "qRcmd,")) return monitor(q.substr(6));
    return "";
}

std::string GdbSession::xfer(std::string_view args) {
    // ANNEX:OFFSET,LENGTH
    const auto colon = args.find(':');
    if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") return "E00";
    const Range r = parse_range(args.substr(colon + 1));
    if (!r.ok) return "E00";
    const std::string& xml = target_xml();
    if (r.address >= xml.size()) return "l";
    const std::size_t n = std::min<std::size_t>(r.length, kPacketSize / 2);
    const std::string_view chunk = std::string_view(xml).substr(r.address, n);
    return (r.address + chunk.size() >= xml.size() ? "l" : "m") + std::string(chunk);
}

std::string GdbSession::monitor(std::string_view hex_command) {
    const auto bytes = from_hex(hex_command);
    if (!bytes) return "E01";
    const std::string command(bytes->begin(), bytes->end());
    if (auto text = target_.monitor(command)) {
        console(*text);
    } else {
        console("unknown monitor command '" + command + "'; known: reset, reset bootloader, help\n");
    }
    return "OK";
}

std::string GdbSession::read_registers() {
    std::string s;
    for (unsigned r = 0; r < kRegisterCount; ++r) s += le32_hex(target_.read_register(r));
    return s;
}

std::string GdbSession::write_registers(std::string_view hex) {
    if (hex.size() != kRegisterCount * 8) return "E01";
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        const auto v = le32_from_hex(hex.substr(r * 8, 8));
        if (!v) return "E01";
        target_.write_register(r, *v);
    }
    return "OK";
}

std::string GdbSession::read_memory(std::string_view args) {
    const Range r = parse_range(args);
    if (!r.ok) return "E01";
    std::vector<std::uint8_t> buf(std::min(r.length, kMaxMemoryChunk));
    if (target_.read_memory(r.address, buf)) return to_hex(buf);
    // Give what can be read from the start (gdb then asks for the rest, and gets an error).
    std::size_t n = 0;
    for (; n < buf.size(); ++n)
        if (!target_.read_memory(r.address + static_cast<std::uint32_t>(n), std::span(buf).subspan(n, 1)))
            break;
    if (n == 0) return "E01";
    return to_hex(std::span<const std::uint8_t>(buf.data(), n));
}

std::string GdbSession::write_memory(std::string_view args, bool binary) {
    const Range r = parse_range(args);
    if (!r.ok) return "E01";
    std::vector<std::uint8_t> data;
    if (binary) {
        const std::string raw = rsp_unescape(r.rest);
        data.assign(raw.begin(), raw.end());
    } else {
        auto d = from_hex(r.rest);
        if (!d) return "E01";
        data = std::move(*d);
    }
    if (data.size() != r.length) return "E01";
    if (data.empty()) return "OK";  // gdb probes X support with an empty write
    return target_.write_memory(r.address, data) ? "OK" : "E01";
}

std::string GdbSession::debug_point(std::string_view args, bool insert) {
    // TYPE,ADDR,KIND (KIND: bytes of the instruction or of the watched range)
    if (args.size() < 2 || args[1] != ',') return "E01";
    const Range r = parse_range(args.substr(2));
    if (!r.ok) return "E01";
    bool ok = false;
    switch (args[0]) {
        case '0':
        case '1':  // hardware breakpoints work the same way here
            ok = insert ? target_.insert_breakpoint(r.address) : target_.remove_breakpoint(r.address);
            break;
        case '2':
        case '3':
        case '4': {
            const auto kind = static_cast<WatchKind>(args[0] - '2');
            ok = insert ? target_.insert_watchpoint(kind, r.address, r.length)
                        : target_.remove_watchpoint(kind, r.address, r.length);
            break;
        }
        default:
            return "";  // unsupported type
    }
    return ok ? "OK" : "E01";
}

}  // namespace rig::gdb
