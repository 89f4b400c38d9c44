#include "host/serial/serial_port.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace rig::serial {
namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

speed_t speed_for(unsigned baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

}  // namespace

bool is_pseudo_terminal(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // Unix98 pty slaves use majors 136..143 on Linux.
    const unsigned maj = major(st.st_rdev);
    if (maj >= 136 && maj <= 143) return true;
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) && std::string_view(real).starts_with("/dev/pts/");
}

SerialPort::SerialPort(std::string path, unsigned baud) : path_(std::move(path)) {
    const speed_t speed = speed_for(baud);
    if (speed == B0)
        throw SerialError(path_ + ": " + std::to_string(baud) +
                          " is not a standard baud rate (1200 to 115200, 230400, 460800, 921600)");
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        const int e = errno;
        throw SerialError("cannot open serial port " + path_ + ": " + errno_text(e),
                          e == ENOENT ? SerialError::Cause::NotThere : SerialError::Cause::Other);
    }
    if (!S_ISCHR(st.st_mode))
        throw SerialError(
            path_ +
            " is not a serial port: it is not a terminal device (give a tty such as "
            "/dev/ttyUSB0 or /dev/ttyACM0, or the /dev/pts/N path that `rig sim --pty` prints)");
    lock_.emplace(path_);
    // O_NONBLOCK so that a port whose modem lines are down does not hang the open; reads use poll().
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        lock_.reset();
        if (e == EBUSY) {  // another program holds it with TIOCEXCL
            const std::string holder = port_holder(path_);
            throw SerialError(path_ + " is in use by " + (holder.empty() ? "another program" : holder) +
                              " (opened exclusively): close that program first");
        }
        std::string msg = "cannot open serial port " + path_ + ": " + errno_text(e);
        if (e == EACCES)
            msg +=
                " (serial devices belong to the dialout group: sudo usermod -aG dialout $USER, then log in "
                "again)";
        // A node that vanished between the stat and the open, or a pty whose master has just gone.
        const bool not_there = e == ENOENT || e == ENXIO || e == ENODEV || e == EIO;
        throw SerialError(msg, not_there ? SerialError::Cause::NotThere : SerialError::Cause::Other);
    }
    if (!::isatty(fd_)) {
        close();
        throw SerialError(
            path_ +
            " is not a serial port: it is not a terminal device (give a tty such as "
            "/dev/ttyUSB0 or /dev/ttyACM0, or the /dev/pts/N path that `rig sim --pty` prints)");
    }
    ::ioctl(fd_, TIOCEXCL);  // from here on, further opens fail with EBUSY (root excepted)
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        const int e = errno;
        close();
        throw SerialError(path_ + ": cannot read the terminal settings: " + errno_text(e));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        const int e = errno;
        close();
        throw SerialError(path_ + ": cannot set " + std::to_string(baud) + " 8N1 raw: " + errno_text(e));
    }
}

SerialPort::~SerialPort() {
    close();
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), lock_(std::move(other.lock_)) {
    other.fd_ = -1;
    other.lock_.reset();
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        lock_ = std::move(other.lock_);
        other.fd_ = -1;
        other.lock_.reset();
    }
    return *this;
}

void SerialPort::close() {
    // The exclusive flag belongs to the tty, not to our descriptor: a pty whose other side stays open
    // (rig sim --pty) would keep it after we close.
    if (fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lock_.reset();
}

void SerialPort::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A USB adapter pulled out, or the far end of a pseudo-terminal closed: the same as on read.
        if (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV))
            throw SerialError(path_ + ": the device went away (" + errno_text(errno) + " on write)",
                              SerialError::Cause::WentAway);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw SerialError(path_ + ": write failed: " + errno_text(errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw SerialError(path_ + ": the port accepted no data for " + std::to_string(timeout.count()) +
                              " ms");
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

void SerialPort::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), timeout);
}

std::size_t SerialPort::read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) {
        if (errno == EINTR) return 0;
        throw SerialError(path_ + ": poll failed: " + errno_text(errno));
    }
    if (r == 0) return 0;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        if (errno == EIO || errno == ENXIO || errno == ENODEV)
            throw SerialError(path_ + ": the device went away (" + errno_text(errno) + " on read)",
                              SerialError::Cause::WentAway);
        throw SerialError(path_ + ": read failed: " + errno_text(errno));
    }
    // Readable yet nothing to read: the other end hung up.
    if (n == 0) throw SerialError(path_ + ": the device went away (hang-up)", SerialError::Cause::WentAway);
    return static_cast<std::size_t>(n);
}

bool SerialPort::still_there() const {
    struct stat named {
    }, held{};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0) return false;
    return ::stat(path_.c_str(), &named) == 0 && named.st_rdev == held.st_rdev;
}

void SerialPort::drain() {
    if (fd_ >= 0) ::tcdrain(fd_);
}

void SerialPort::discard_input() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

}  // namespace rig::serial
