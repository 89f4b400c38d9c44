#pragma once
// The device side of a pseudo-terminal, for putting the emulated board (or a test's fake board) where a
// serial port would be. Clients open path() like any serial port.
//
// The endpoint keeps a descriptor of the slave side open itself, so the path stays valid and the master
// never sees a hang-up while clients come and go (a monitor, then stm32flash, then a monitor again).
// The terminal is raw: no echo, no CR/LF translation, 0x00 and every other byte passed as data.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rig::serial {

class PtyEndpoint {
  public:
    // Creates the pseudo-terminal; throws SerialError on failure.
    PtyEndpoint();
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // The slave path clients open, e.g. /dev/pts/3.
    const std::string& path() const { return path_; }
    // The master descriptor (non-blocking), for callers that poll several sources.
    int master_fd() const { return master_; }

    // Bytes the client wrote; non-blocking, 0 when there are none.
    std::size_t read(std::span<std::uint8_t> buf);
    // Waits up to timeout for client bytes, then reads them; 0 on timeout. Microseconds, so that a board
    // paced to the wall clock can sleep for less than a millisecond.
    std::size_t read(std::span<std::uint8_t> buf, std::chrono::microseconds timeout);
    // Bytes towards the client; non-blocking, returns how many the terminal took (it buffers a few KB).
    std::size_t write(std::span<const std::uint8_t> bytes);
    std::size_t write(std::string_view bytes);

    // Drops bytes written towards the client that no client has read yet.
    void discard_unread_output();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace rig::serial
