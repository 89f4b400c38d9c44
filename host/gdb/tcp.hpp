#pragma once
// The TCP side of the GDB server: a listening socket on [HOST:]PORT (127.0.0.1 unless a host is named)
// and one accepted connection at a time.
#include <string>
#include <string_view>

#include "host/net/listen_address.hpp"

namespace rig::gdb {

using rig::net::ListenAddress;

class TcpListener {
  public:
    // Throws std::runtime_error naming the address and the system's reason.
    explicit TcpListener(const ListenAddress& where);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // "HOST:PORT" actually bound (the port the system chose for port 0).
    const std::string& address() const { return address_; }
    // A new connection within timeout_ms (0: only if one is waiting), or -1.
    int accept(int timeout_ms);

  private:
    int fd_ = -1;
    std::string address_;
};

// An accepted connection (owns the descriptor).
class TcpConnection {
  public:
    explicit TcpConnection(int fd);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Bytes that arrive within timeout_ms (0: only those already there). Empty with open() false once
    // the peer has closed.
    std::string read(int timeout_ms);
    // Sends without blocking the run: a peer that takes no byte for kSendStallMs is dropped (the
    // connection closes, open() turns false).
    void write(std::string_view bytes);
    static constexpr int kSendStallMs = 750;
    bool open() const { return fd_ >= 0; }

  private:
    void close_fd();
    int fd_ = -1;
};

}  // namespace rig::gdb
