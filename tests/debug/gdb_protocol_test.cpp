// The GDB remote protocol on its own: framing, the command set against a fake target, the TCP side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/gdb/gdb_session.hpp"
#include "host/gdb/rsp.hpp"
#include "host/gdb/tcp.hpp"
#include "tests/debug/fake_target.hpp"

namespace {

using rig::gdb::GdbSession;
using rig::gdb::Request;
using rig::gdb::RspInput;

TEST(RspFraming, PacketsAcrossReadsChecksumsInterruptsAndAcks) {
    rig::gdb::RspReader r{rig::gdb::GdbSession::kMaxPacket};
    auto in = r.feed("+$g#6");  // the ack; the packet is not complete yet
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].kind, RspInput::Kind::Ack);
    in = r.feed("7$m0,4#fd\x03-");
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].kind, RspInput::Kind::Packet);
    EXPECT_EQ(in[0].payload, "g");
    EXPECT_EQ(in[1].kind, RspInput::Kind::Packet);
    EXPECT_EQ(in[1].payload, "m0,4");
    EXPECT_EQ(in[2].kind, RspInput::Kind::Interrupt);
    EXPECT_EQ(in[3].kind, RspInput::Kind::Nack);
    in = r.feed("$g#68");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].kind, RspInput::Kind::BadChecksum);
}

TEST(RspFraming, APacketPastTheLimitIsSkippedNotKept) {
    rig::gdb::RspReader r{8};
    auto in = r.feed("$" + std::string(100000, 'a'));  // no '#': the rest of it may never come
    EXPECT_TRUE(in.empty());
    in = r.feed("#00$g#67$12345678#a4");  // what follows is read as usual; 8 bytes still fit
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].kind, RspInput::Kind::TooLong);
    EXPECT_TRUE(in[0].payload.empty());
    EXPECT_EQ(in[1].kind, RspInput::Kind::Packet);
    EXPECT_EQ(in[1].payload, "g");
    EXPECT_EQ(in[2].kind, RspInput::Kind::Packet);
    EXPECT_EQ(in[2].payload, "12345678");
}

TEST(RspFraming, FramesEscapeTheFourSpecialBytes) {
    EXPECT_EQ(rig::gdb::rsp_frame("OK"), "$OK#9a");
    EXPECT_EQ(rig::gdb::rsp_frame(""), "$#00");
    const std::string raw = std::string("a#b$c}d*e");
    const std::string framed = rig::gdb::rsp_frame(raw);
    EXPECT_EQ(framed.substr(0, framed.size() - 3),
              "$a}\x03"
              "b}\x04"
              "c}]d}\x0a"
              "e");
    // What gdb reads back: the checksum covers the escaped bytes and unescaping restores the data.
    rig::gdb::RspReader r{rig::gdb::GdbSession::kMaxPacket};
    auto in = r.feed(framed);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].kind, RspInput::Kind::Packet);
    EXPECT_EQ(rig::gdb::rsp_unescape(in[0].payload), raw);
}

TEST(RspFraming, HexHelpers) {
    EXPECT_EQ(rig::gdb::le32_hex(0x12345678), "78563412");
    EXPECT_EQ(rig::gdb::le32_from_hex("78563412"), 0x12345678u);
    EXPECT_FALSE(rig::gdb::le32_from_hex("7856341"));
    EXPECT_FALSE(rig::gdb::from_hex("0g"));
    EXPECT_EQ(rig::gdb::parse_hex_u32("2000fffC"), 0x2000FFFCu);
    EXPECT_FALSE(rig::gdb::parse_hex_u32("123456789"));
    EXPECT_FALSE(rig::gdb::parse_hex_u32(""));
}

// A session whose output is collected packet by packet.
struct Conversation {
    rigtest::FakeTarget target;
    std::string out;
    GdbSession session{target, [this](std::string_view b) { out += b; }};

    // Sends one packet as gdb frames it (binary data arrives escaped already); returns the payloads gdb
    // receives, unescaped.
    std::vector<std::string> ask(const std::string& payload, std::vector<Request>* requests = nullptr) {
        out.clear();
        std::uint8_t sum = 0;
        for (char ch : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
        char cs[4];
        std::snprintf(cs, sizeof cs, "%02x", sum);
        auto r = session.feed("$" + payload + "#" + cs);
        if (requests) *requests = r;
        std::vector<std::string> replies;
        for (auto& in : rig::gdb::RspReader(rig::gdb::GdbSession::kMaxPacket).feed(out))
            if (in.kind == RspInput::Kind::Packet) replies.push_back(rig::gdb::rsp_unescape(in.payload));
        return replies;
    }
    std::string ask1(const std::string& payload) {
        auto r = ask(payload);
        return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " replies>";
    }
};

TEST(GdbSession, AnswersTheQueriesGdbStartsWith) {
    Conversation c;
    const std::string sup = c.ask1("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+");
    EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
    EXPECT_NE(sup.find("PacketSize="), std::string::npos) << sup;
    EXPECT_NE(sup.find("QStartNoAckMode+"), std::string::npos) << sup;
    EXPECT_EQ(c.ask1("?"), "T05thread:1;");
    EXPECT_EQ(c.ask1("qAttached"), "1");
    EXPECT_EQ(c.ask1("qC"), "QC1");
    EXPECT_EQ(c.ask1("qfThreadInfo"), "m1");
    EXPECT_EQ(c.ask1("qsThreadInfo"), "l");
    EXPECT_EQ(c.ask1("Hg0"), "OK");
    EXPECT_EQ(c.ask1("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(c.ask1("vMustReplyEmpty"), "");
    EXPECT_EQ(c.ask1("qTStatus"), "");
}

TEST(GdbSession, TargetDescriptionReadInChunksIsTheMProfileDocument) {
    Conversation c;
    std::string xml;
    for (std::size_t off = 0;; off += 0x40) {
        char q[64];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,40", off);
        const std::string r = c.ask1(q);
        ASSERT_FALSE(r.empty());
        xml += r.substr(1);
        if (r[0] == 'l') break;
        ASSERT_EQ(r[0], 'm');
        ASSERT_LT(off, 0x10000u);
    }
    EXPECT_EQ(xml, rig::gdb::target_xml());
    for (const char* s :
         {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system",
          "name=\"xpsr\" bitsize=\"32\" regnum=\"16\"", "name=\"msp\" bitsize=\"32\" regnum=\"17\"",
          "name=\"psp\" bitsize=\"32\" regnum=\"18\"",
          "name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\""})
        EXPECT_NE(xml.find(s), std::string::npos) << s;
    EXPECT_EQ(c.ask1("qXfer:features:read:other.xml:0,40"), "E00");
}

TEST(GdbSession, RegistersInTargetByteOrder) {
    Conversation c;
    for (unsigned r = 0; r < rig::gdb::kRegisterCount; ++r) c.target.regs[r] = 0x01010101u * r;
    const std::string g = c.ask1("g");
    ASSERT_EQ(g.size(), rig::gdb::kRegisterCount * 8u);
    EXPECT_EQ(g.substr(15 * 8, 8), "0f0f0f0f");
    c.target.regs[15] = 0x08000124;
    EXPECT_EQ(c.ask1("pf"), "24010008");
    EXPECT_EQ(c.ask1("P10=00000061"), "OK");  // xpsr
    EXPECT_EQ(c.target.regs[16], 0x61000000u);
    EXPECT_EQ(c.ask1("p17"), "E01");  // one past control
    std::string all;
    for (unsigned r = 0; r < rig::gdb::kRegisterCount; ++r) all += rig::gdb::le32_hex(1000 + r);
    EXPECT_EQ(c.ask1("G" + all), "OK");
    EXPECT_EQ(c.target.regs[22], 1022u);
    EXPECT_EQ(c.ask1("G1234"), "E01");
}

TEST(GdbSession, MemoryReadsWritesAndBinaryWrites) {
    Conversation c;
    c.target.ram[0] = 0xde;
    c.target.ram[1] = 0xad;
    EXPECT_EQ(c.ask1("m20000000,2"), "dead");
    EXPECT_EQ(c.ask1("m30000000,4"), "E01");
    EXPECT_EQ(c.ask1("m200000fe,4"), "0000");  // what is readable from the start
    EXPECT_EQ(c.ask1("M20000010,3:0102ff"), "OK");
    EXPECT_EQ(c.target.ram[0x12], 0xff);
    EXPECT_EQ(c.ask1("M20000010,3:0102"), "E01");  // length and data disagree
    // X: binary data with gdb's escapes of '#', '$', '}' (and '*').
    const std::string data = std::string("\x23\x24\x7d\x2a\x00", 5);
    std::string escaped;
    for (char ch : data) {
        if (ch == '#' || ch == '$' || ch == '}' || ch == '*') {
            escaped += '}';
            escaped += static_cast<char>(ch ^ 0x20);
        } else {
            escaped += ch;
        }
    }
    EXPECT_EQ(c.ask1("X20000020,5:" + escaped), "OK");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&c.target.ram[0x20]), 5), data);
    EXPECT_EQ(c.ask1("X20000020,0:"), "OK");  // gdb's probe for X support
}

TEST(GdbSession, BreakpointsAndWatchpointsByType) {
    using rig::gdb::WatchKind;
    Conversation c;
    EXPECT_EQ(c.ask1("Z0,8000124,2"), "OK");
    EXPECT_EQ(c.ask1("Z1,8000200,2"), "OK");
    EXPECT_EQ(c.target.breakpoints, (std::set<std::uint32_t>{0x08000124, 0x08000200}));
    EXPECT_EQ(c.ask1("z0,8000124,2"), "OK");
    EXPECT_EQ(c.ask1("z0,8000124,2"), "E01");  // already gone
    EXPECT_EQ(c.ask1("Z2,20000088,2c"), "OK");
    EXPECT_EQ(c.ask1("Z3,20000010,4"), "OK");
    EXPECT_EQ(c.ask1("Z4,40000438,4"), "OK");
    EXPECT_TRUE(c.target.watches.count({WatchKind::Write, 0x20000088, 0x2c}));
    EXPECT_TRUE(c.target.watches.count({WatchKind::Read, 0x20000010, 4}));
    EXPECT_TRUE(c.target.watches.count({WatchKind::Access, 0x40000438, 4}));
    EXPECT_EQ(c.ask1("Z5,0,0"), "");  // not a type we have: unsupported, gdb falls back
    EXPECT_EQ(c.ask1("Z2,zz,4"), "E01");
}

TEST(GdbSession, ResumesAreRequestsAndTheStopReplyWaitsForStopped) {
    Conversation c;
    std::vector<Request> req;
    EXPECT_TRUE(c.ask("c", &req).empty());  // no reply until the core halts
    EXPECT_EQ(req, std::vector<Request>{Request::Continue});
    EXPECT_TRUE(c.session.running());

    // Ctrl-C while running is an interrupt request; the stop then reports SIGINT.
    c.out.clear();
    EXPECT_EQ(c.session.feed("\x03"), std::vector<Request>{Request::Interrupt});
    rig::gdb::StopInfo sigint;
    sigint.signal = rig::gdb::StopInfo::kSigInt;
    c.session.stopped(sigint);
    EXPECT_NE(c.out.find("$T02thread:1;#"), std::string::npos) << c.out;
    EXPECT_FALSE(c.session.running());
    EXPECT_TRUE(c.session.feed("\x03").empty());  // halted: nothing to interrupt

    struct Case {
        const char* packet;
        Request request;
    };
    for (const Case& k :
         {Case{"s", Request::Step}, Case{"vCont;s:1;c", Request::Step}, Case{"vCont;c", Request::Continue},
          Case{"C05", Request::Continue}, Case{"S05;8000300", Request::Step}}) {
        c.ask(k.packet, &req);
        EXPECT_EQ(req, std::vector<Request>{k.request}) << k.packet;
        c.session.stopped({});
    }
    EXPECT_EQ(c.target.regs[15], 0x08000300u);  // S with an address resumes there

    c.ask("c", &req);
    rig::gdb::StopInfo watch;
    watch.watch = rig::gdb::WatchKind::Access;
    watch.watch_address = 0x20000090;
    watch.message = "hit";
    c.out.clear();
    c.session.stopped(watch);
    std::vector<std::string> payloads;
    for (auto& in : rig::gdb::RspReader(rig::gdb::GdbSession::kMaxPacket).feed(c.out))
        payloads.push_back(in.payload);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "O" + rig::gdb::to_hex("hit\n"));
    EXPECT_EQ(payloads[1], "T05awatch:20000090;thread:1;");
    EXPECT_EQ(c.ask1("?"), "T05awatch:20000090;thread:1;");

    rig::gdb::StopInfo bp;
    bp.breakpoint = true;
    c.session.stopped(bp);
    EXPECT_EQ(c.ask1("?"), "T05swbreak:;thread:1;");
}

TEST(GdbSession, MonitorDetachKillAndNoAckMode) {
    Conversation c;
    auto r = c.ask("qRcmd," + rig::gdb::to_hex("reset"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "O" + rig::gdb::to_hex("board reset\n"));
    EXPECT_EQ(r[1], "OK");
    r = c.ask("qRcmd," + rig::gdb::to_hex("frobnicate"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find(rig::gdb::to_hex("unknown monitor command 'frobnicate'")), std::string::npos);
    EXPECT_EQ(c.target.monitor_commands, (std::vector<std::string>{"reset", "frobnicate"}));

    std::vector<Request> req;
    EXPECT_EQ(c.ask("D", &req), std::vector<std::string>{"OK"});
    EXPECT_EQ(req, std::vector<Request>{Request::Detach});
    EXPECT_TRUE(c.ask("k", &req).empty());
    EXPECT_EQ(req, std::vector<Request>{Request::Kill});
    EXPECT_EQ(c.ask("vKill;1", &req), std::vector<std::string>{"OK"});
    EXPECT_EQ(req, std::vector<Request>{Request::Kill});

    // Every packet is acknowledged until no-ack mode; a bad checksum asks for it again.
    c.out.clear();
    c.session.feed(rig::gdb::rsp_frame("?"));
    EXPECT_EQ(c.out.substr(0, 1), "+");
    c.out.clear();
    c.session.feed("$?#00");
    EXPECT_EQ(c.out, "-");
    c.out.clear();
    c.session.feed("-");  // gdb did not get our last packet: it comes again
    EXPECT_EQ(c.out, rig::gdb::rsp_frame("T05thread:1;"));
    c.ask("QStartNoAckMode");
    c.out.clear();
    c.session.feed(rig::gdb::rsp_frame("?"));
    EXPECT_EQ(c.out, rig::gdb::rsp_frame("T05thread:1;"));
}

TEST(GdbSession, APacketPastThePacketSizeIsAnsweredWithAnError) {
    rigtest::FakeTarget t;
    std::string out;
    GdbSession session(t, [&](std::string_view b) { out += b; });
    session.feed("$m" + std::string(GdbSession::kMaxPacket, '0') + "#00");
    EXPECT_EQ(out, "+" + rig::gdb::rsp_frame("E.packet longer than the PacketSize of 0x4000 bytes"));
}

int connect_loopback(int port) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? client : -1;
}

TEST(GdbTcp, APeerThatNeverReadsIsDroppedAndTheWriterGoesOn) {
    rig::gdb::TcpListener l({"127.0.0.1", 0});
    const int client = connect_loopback(std::stoi(l.address().substr(10)));
    ASSERT_GE(client, 0);
    const int fd = l.accept(1000);
    ASSERT_GE(fd, 0);
    rig::gdb::TcpConnection conn(fd);
    const std::string reply(0x4000, 'x');
    int written = 0;
    for (; written < 64 * 1024 && conn.open(); ++written) conn.write(reply);  // up to 1 GB, never read
    EXPECT_FALSE(conn.open()) << "still open after " << written << " replies that nobody read";
    ::close(client);
}

TEST(GdbTcp, LoopbackConnectionCarriesBytesAndSeesTheClose) {
    rig::gdb::TcpListener l({"127.0.0.1", 0});
    ASSERT_EQ(l.address().rfind("127.0.0.1:", 0), 0u) << l.address();
    const int port = std::stoi(l.address().substr(10));
    EXPECT_GT(port, 0);
    EXPECT_EQ(l.accept(0), -1);  // nobody there

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const int fd = l.accept(1000);
    ASSERT_GE(fd, 0);
    rig::gdb::TcpConnection conn(fd);
    ASSERT_EQ(::send(client, "$?#3f", 5, 0), 5);
    std::string got;
    for (int i = 0; i < 10 && got.size() < 5; ++i) got += conn.read(100);
    EXPECT_EQ(got, "$?#3f");
    conn.write("+$OK#9a");
    char buf[16] = {};
    EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 7);
    ::close(client);
    for (int i = 0; i < 10 && conn.open(); ++i) conn.read(100);
    EXPECT_FALSE(conn.open());
    // A second listener on the same port is refused with the address in the message.
    try {
        rig::gdb::TcpListener again({"127.0.0.1", static_cast<std::uint16_t>(port)});
        ADD_FAILURE() << "bound the same port twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos) << e.what();
    }
}

}  // namespace
