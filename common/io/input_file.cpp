#include "common/io/input_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rig::io {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void too_big(std::uint64_t size, bool at_least, std::size_t max_bytes, std::string_view kind) {
    throw InputFileError(std::string("is ") + (at_least ? "more than " : "") + size_text(size) + "; " +
                         std::string(kind) + " is at most " + size_text(max_bytes));
}

std::string open_error(int err) {
    if (err == ENOENT) return "no such file";
    if (err == ENOTDIR) return "no such file (a part of the path is not a directory)";
    return std::string("cannot be read: ") + std::strerror(err);
}

// Reads up to max_bytes + 1 bytes; on a pipe, waits at most kPipeSilenceMs for each chunk.
std::vector<std::uint8_t> read_capped(int fd, bool pipe, std::size_t max_bytes, std::string_view kind) {
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[16384];
    for (;;) {
        if (pipe) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, kPipeSilenceMs);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0)
                throw InputFileError("is a pipe that sent nothing for " +
                                     std::to_string(kPipeSilenceMs / 1000) + " s; give a file");
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw InputFileError(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) return data;
        data.insert(data.end(), chunk, chunk + n);
        if (data.size() > max_bytes) too_big(max_bytes, true, max_bytes, kind);
    }
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    char b[48];
    if (bytes < 1024)
        std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < (1u << 20) && bytes % 1024 == 0)
        std::snprintf(b, sizeof b, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
    else if (bytes < (1u << 20))
        std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < (1ull << 30))
        std::snprintf(b, sizeof b, "%.1f MB", bytes / 1048576.0);
    else
        std::snprintf(b, sizeof b, "%.1f GB", bytes / 1073741824.0);
    return b;
}

std::vector<std::uint8_t> read_file(const std::string& path, std::size_t max_bytes, std::string_view kind) {
    if (path.empty()) throw InputFileError("no file named (an empty path)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw InputFileError(open_error(errno));
    if (S_ISDIR(st.st_mode)) throw InputFileError("is a directory");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) throw InputFileError("is a device, not a file");
    if (S_ISSOCK(st.st_mode)) throw InputFileError("is a socket, not a file");
    const bool pipe = S_ISFIFO(st.st_mode);
    if (!pipe && !S_ISREG(st.st_mode)) throw InputFileError("is not a regular file");
    if (!pipe && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        too_big(st.st_size, false, max_bytes, kind);

    // Non-blocking, so that opening a pipe nobody writes to does not wait; reads then poll.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (pipe ? O_NONBLOCK : 0)));
    if (fd.get() < 0) throw InputFileError(open_error(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
        throw InputFileError("changed while it was opened");
    return read_capped(fd.get(), pipe, max_bytes, kind);
}

std::string read_text_file(const std::string& path, std::size_t max_bytes, std::string_view kind) {
    const auto bytes = read_file(path, max_bytes, kind);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace rig::io
