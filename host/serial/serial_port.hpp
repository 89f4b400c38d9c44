#pragma once
// A serial port opened raw for the board's USART1 link: 115200 baud, 8 data bits, no parity, 1 stop bit,
// no flow control, no line-discipline processing (the telemetry carries 0x00, LF and CR as data).
// Works the same on a USB-serial adapter and on a pseudo-terminal. The port is held exclusively while
// open: a UUCP lock file and TIOCEXCL (host/serial/port_lock.hpp), so a second program cannot take
// half of the board's bytes.
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/serial/port_lock.hpp"

namespace rig::serial {

// Every failure to open or use a port; what() names the port and says what is wrong.
class SerialError : public std::runtime_error {
  public:
    enum class Cause {
        Other,
        NotThere,  // no device at the path (yet): an adapter not plugged in, a pty not made
        WentAway,  // an open port's device went away: an adapter pulled, the far end of a pty closed
    };
    explicit SerialError(const std::string& what, Cause cause = Cause::Other)
        : std::runtime_error(what), cause_(cause) {}
    Cause cause() const { return cause_; }

  private:
    Cause cause_;
};

// True when path names a Unix98 pseudo-terminal slave (/dev/pts/N).
bool is_pseudo_terminal(const std::string& path);

class SerialPort {
  public:
    // Opens and configures path; throws SerialError if it is missing, not a terminal, held by another
    // program (named when it can be found), or refuses the settings. baud must be one of the standard rates
    // (1200 ... 115200, 230400, 460800, 921600).
    explicit SerialPort(std::string path, unsigned baud = 115200);
    ~SerialPort();
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Writes all of bytes, waiting at most timeout in total; throws SerialError when it cannot.
    void write(std::span<const std::uint8_t> bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(1));
    void write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(1));

    // Reads what is there, waiting up to timeout for the first byte. Returns 0 on timeout and when a
    // signal interrupted the wait. A device that went away throws SerialError with Cause::WentAway, on
    // write as on read.
    std::size_t read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout);

    // False once the path no longer names the device this port has open: the node was removed (a USB
    // adapter pulled while nothing was read) or now names another device.
    bool still_there() const;

    // Waits until every written byte has left the port.
    void drain();
    // Drops bytes received and not yet read.
    void discard_input();
    void close();

  private:
    std::string path_;
    int fd_ = -1;
    std::optional<PortLock> lock_;
};

}  // namespace rig::serial
