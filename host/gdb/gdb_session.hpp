#pragma once
// One gdb connection in all-stop mode: the command set that gdb and the IDE front ends built on it use
// with a bare-metal target (qSupported, the target description, g/G/p/P, m/M/X, c/s/C/S/vCont,
// Z0/Z1 breakpoints, Z2/Z3/Z4 watchpoints, ?, qRcmd for `monitor`, D, k, vKill, no-ack mode), answered
// against a DebugTarget. The session does not run the core: a resume, an interrupt, a detach or a
// kill is handed back to its owner as a Request, and the owner calls stopped() when the core halts.
// Transport-agnostic: bytes in through feed(), bytes out through the `send` callback.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gdb/debug_target.hpp"
#include "host/gdb/rsp.hpp"

namespace rig::gdb {

enum class Request { Continue, Step, Interrupt, Detach, Kill };

class GdbSession {
  public:
    // The largest packet payload taken (told to gdb as PacketSize); a longer one is refused unread.
    static constexpr std::size_t kMaxPacket = 0x4000;

    GdbSession(DebugTarget& target, std::function<void(std::string_view)> send);

    // Bytes from gdb. Answers every packet that the target can answer while halted and returns, in
    // order, what the owner has to do.
    std::vector<Request> feed(std::string_view bytes);

    // The core halted. When gdb waits for a stop (after a resume) this sends the stop reply; either way
    // it is what `?` answers from now on.
    void stopped(const StopInfo& why);

    // True between a resume request and the next stopped(): gdb waits for a stop reply.
    bool running() const { return running_; }

    // Text for gdb's console, allowed while gdb waits for a stop or for a `monitor` reply.
    void console(std::string_view text);

  private:
    void handle(const std::string& packet, std::vector<Request>& requests);
    void reply(std::string_view payload);
    std::string stop_reply() const;
    std::string query(std::string_view q);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string debug_point(std::string_view args, bool insert);
    std::string monitor(std::string_view hex_command);
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string vcont(std::string_view args, std::vector<Request>& requests);
    std::string xfer(std::string_view args);

    DebugTarget& target_;
    std::function<void(std::string_view)> send_;
    RspReader reader_{kMaxPacket};
    bool ack_mode_ = true;
    bool running_ = false;
    std::string last_sent_;
    StopInfo last_stop_{};
};

}  // namespace rig::gdb
