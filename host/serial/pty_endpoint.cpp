#include "host/serial/pty_endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "host/serial/serial_port.hpp"

namespace rig::serial {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw SerialError("pseudo-terminal: " + what + ": " + std::strerror(errno));
}

}  // namespace

PtyEndpoint::PtyEndpoint() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        const int e = errno;
        ::close(master_);
        errno = e;
        fail("grantpt/unlockpt");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        const int e = errno;
        ::close(master_);
        errno = e;
        fail("ptsname");
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        const int e = errno;
        ::close(master_);
        errno = e;
        fail("open " + path_);
    }
    termios tio{};
    if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
}

PtyEndpoint::~PtyEndpoint() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::size_t PtyEndpoint::read(std::span<std::uint8_t> buf) {
    const ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) fail("read");
    return 0;
}

std::size_t PtyEndpoint::read(std::span<std::uint8_t> buf, std::chrono::microseconds timeout) {
    pollfd p{master_, POLLIN, 0};
    const auto us = std::max<std::int64_t>(0, timeout.count());
    const timespec wait{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    if (::ppoll(&p, 1, &wait, nullptr) <= 0) return 0;
    return read(buf);
}

std::size_t PtyEndpoint::write(std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EINTR) fail("write");
    return 0;
}

std::size_t PtyEndpoint::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void PtyEndpoint::discard_unread_output() {
    ::tcflush(slave_, TCIFLUSH);
}

}  // namespace rig::serial
