#include "host/net/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rig::net {

using Clock = std::chrono::steady_clock;

struct HttpServer::Connection {
    int fd;
    std::string peer;
    bool waiting = true;  // for a request head: may be closed to make room
    Clock::time_point since = Clock::now();
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return status < 400 ? "OK" : "Error";
    }
}

// Client text quoted in a message: a bounded prefix, control bytes shown as '?'.
std::string quoted(std::string_view s, std::size_t max = 64) {
    std::string out;
    for (char c : s.substr(0, max)) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
    if (s.size() > max) out += "...";
    return out;
}

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// An answer the connection ends with: status, message, and whether what the client sent can still
// be read past (otherwise the connection closes after it).
struct Refusal {
    int status;
    std::string message;
};

// Reads what one connection sends, against deadlines.
class Input {
  public:
    explicit Input(int fd) : fd_(fd) {}

    // More bytes into buf; false on end of stream, an error, or the deadline.
    bool fill(Clock::time_point deadline, bool& timed_out) {
        timed_out = false;
        for (;;) {
            const int wait = ms_until(deadline);
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                timed_out = true;
                return false;
            }
            if (r < 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    std::string buf;

  private:
    int fd_;
};

bool send_all(int fd, std::string_view data, std::chrono::milliseconds stall) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int r;
            do r = ::poll(&p, 1, static_cast<int>(stall.count()));
            while (r < 0 && errno == EINTR);
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::string head_text(const HttpResponse& res, bool head_only, bool keep_alive,
                      std::optional<std::uint64_t> length) {
    std::string h = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    if (!res.content_type.empty()) h += "Content-Type: " + res.content_type + "\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    for (const auto& x : res.headers) h += x.name + ": " + x.value + "\r\n";
    h += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    h += "\r\n";
    (void)head_only;
    return h;
}

bool ip_literal(std::string_view host) {
    std::string h(host);
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string peer_name(const sockaddr_storage& sa) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (sa.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
    else if (sa.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text, sizeof text);
    return text;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

bool host_names_server(std::string_view host, const ListenAddress& bound, int port) {
    std::string_view name, rest;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        if (name.find(':') == std::string_view::npos) return false;  // brackets hold IPv6 only
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    if (name.empty()) return false;
    if (!rest.empty()) {
        rest.remove_prefix(1);
        int p = -1;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p);
        if (host[host.size() - rest.size() - 1] != ':' || rest.empty() || ec != std::errc() ||
            end != rest.data() + rest.size() || p != port)
            return false;
    }
    if (ip_literal(name) || iequals(name, "localhost") || iequals(name, bound.host)) return true;
    char self[256] = {};
    return ::gethostname(self, sizeof self - 1) == 0 && iequals(name, self);
}

HttpServer::HttpServer(const ListenAddress& at, HttpLimits limits, Handler handler, ErrorBody error_body)
    : at_(at), limits_(limits), handler_(std::move(handler)), error_body_(std::move(error_body)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(at.port);
    if (const int g = ::getaddrinfo(at.host.c_str(), service.c_str(), &hints, &found); g != 0)
        throw HttpServerError(std::string("the host is not an address of this machine (") +
                              ::gai_strerror(g) + ")");
    int err = 0;
    for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // SO_REUSEADDR only: SO_REUSEPORT would let a second tool bind the same port and silently
        // take half of the connections.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The kernel's full backlog: a burst of connections that outruns the acceptor must wait in
        // the queue, not have its SYNs dropped and retried a second later.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listen_fd_ = fd;
        } else {
            err = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listen_fd_ < 0) throw HttpServerError(std::strerror(err ? err : EADDRNOTAVAIL));

    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(sa).sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (wake_fd_ < 0) {
        err = errno;
        ::close(listen_fd_);
        if (spare_fd_ >= 0) ::close(spare_fd_);
        throw HttpServerError(std::strerror(err));
    }
    set_nonblocking(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stop();
}

std::size_t HttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void HttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(mutex_);
    for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return connections_.empty(); });
    lock.unlock();
    for (int* fd : {&listen_fd_, &wake_fd_, &spare_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void HttpServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: give back the spare one for long enough to take the newcomer off
                // the queue and close it, so it is refused at once instead of hanging in the backlog.
                if (spare_fd_ >= 0) {
                    ::close(spare_fd_);
                    const int late = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (late >= 0) ::close(late);
                    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
            }
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        admit(fd, peer_name(sa));
    }
}

void HttpServer::admit(int fd, std::string peer) {
    std::list<Connection>::iterator c;
    {
        std::lock_guard lock(mutex_);
        std::size_t from_peer = 0;
        for (const auto& x : connections_) from_peer += x.peer == peer;
        const bool peer_full = from_peer >= limits_.max_per_client;
        if (peer_full || connections_.size() >= limits_.max_connections) {
            // Make room by closing whoever has waited longest for a request head: a slow or idle
            // client, never one whose request is being answered.
            auto oldest = connections_.end();
            for (auto it = connections_.begin(); it != connections_.end(); ++it)
                if (it->waiting && (!peer_full || it->peer == peer) &&
                    (oldest == connections_.end() || it->since < oldest->since))
                    oldest = it;
            if (oldest == connections_.end()) {
                c = connections_.end();
            } else {
                ::shutdown(oldest->fd, SHUT_RDWR);
                oldest->waiting = false;  // closing: not a candidate again
                c = connections_.emplace(connections_.end(), Connection{fd, peer});
            }
        } else {
            c = connections_.emplace(connections_.end(), Connection{fd, peer});
        }
    }
    if (c == connections_.end()) {
        refuse(fd, 503,
               "the server is busy: " + std::to_string(limits_.max_connections) +
                   " connections are being answered; try again shortly");
        return;
    }
    try {
        std::thread([this, c] { serve(c); }).detach();
    } catch (const std::system_error&) {
        finish(c);
    }
}

HttpResponse HttpServer::error_response(int status, const std::string& message) const {
    HttpResponse res;
    res.status = status;
    if (error_body_)
        error_body_(res, status, message);
    else
        res.body = message + "\n";
    return res;
}

void HttpServer::refuse(int fd, int status, const std::string& message) {
    const HttpResponse res = error_response(status, message);
    const std::string out = head_text(res, false, false, res.body.size()) + res.body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void HttpServer::finish(std::list<Connection>::iterator c) {
    std::lock_guard lock(mutex_);
    ::close(c->fd);  // under the lock: a descriptor number is never shut down after its reuse
    connections_.erase(c);
    idle_.notify_all();
}

namespace {

// A parsed request head, or why it is refused.
struct Head {
    HttpRequest req;
    bool http10 = false;
};

std::optional<Refusal> parse_head(std::string_view text, const HttpLimits& limits, Head& out) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.empty()) return Refusal{400, "an empty request"};
    if (lines.size() - 1 > limits.max_headers)
        return Refusal{431, "more than " + std::to_string(limits.max_headers) + " header lines"};
    const std::string_view line = lines[0];
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return Refusal{400, "the request line '" + quoted(line) + "' is not METHOD /PATH HTTP/1.1"};
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target.front() != '/')
        return Refusal{400, "the request line '" + quoted(line) + "' is not METHOD /PATH HTTP/1.1"};
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 32 || c == 127)
            return Refusal{400, "the request target holds a control character or a space"};
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return Refusal{505, "'" + quoted(version) + "' is not served: use HTTP/1.1"};
    out.http10 = version == "HTTP/1.0";
    out.req.method = method;
    out.req.target = target;
    out.req.path = target.substr(0, target.find('?'));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view h = lines[i];
        if (h.empty()) continue;
        const auto colon = h.find(':');
        if (h.front() == ' ' || h.front() == '\t')
            return Refusal{400, "a folded header line (starting with white space) is not taken"};
        if (colon == std::string_view::npos || !is_token(h.substr(0, colon)))
            return Refusal{400, "the header line '" + quoted(h) + "' is not NAME: VALUE"};
        out.req.headers.push_back({std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1)))});
    }
    return std::nullopt;
}

}  // namespace

void HttpServer::serve(std::list<Connection>::iterator c) {
    const int fd = c->fd;
    Input in(fd);
    const auto set_waiting = [&](bool w) {
        std::lock_guard lock(mutex_);
        if (c->waiting == w) return;
        c->waiting = w;
        if (w) c->since = Clock::now();
    };
    const auto answer = [&](HttpResponse& res, bool head_only, bool keep_alive) {
        std::optional<std::uint64_t> length;
        if (res.stream)
            length = res.stream_length;
        else
            length = res.body.size();
        if (res.stream && !length) keep_alive = false;
        bool ok = send_all(fd, head_text(res, head_only, keep_alive, length), limits_.send_stall);
        if (ok && !head_only) {
            if (res.stream) {
                const HttpResponse::Writer write = [&](std::string_view piece) {
                    return send_all(fd, piece, limits_.send_stall);
                };
                while (ok && res.stream(write)) {
                }
                ok = ok && length.has_value();
            } else {
                ok = send_all(fd, res.body, limits_.send_stall);
            }
        }
        if (res.on_done) res.on_done();
        return ok && keep_alive;
    };
    const auto fail = [&](int status, const std::string& message) {
        HttpResponse res = error_response(status, message);
        answer(res, false, false);
        // Let the answer reach a client that is still sending (closing with its bytes unread would
        // reset the connection and lose the answer): read and drop a bounded amount first.
        ::shutdown(fd, SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        bool late = false;
        for (std::size_t dropped = 0; dropped < (1u << 20) && in.fill(until, late); dropped += in.buf.size())
            in.buf.clear();
    };

    for (;;) {
        // The head: complete within the deadline, whatever the client's pace.
        const auto head_deadline = Clock::now() + limits_.head_deadline;
        std::size_t end = std::string::npos, skip = 0;
        bool timed_out = false, got = true;
        for (;;) {
            const auto crlf = in.buf.find("\r\n\r\n"), lf = in.buf.find("\n\n");
            if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
                end = crlf;
                skip = 4;
            } else if (lf != std::string::npos) {
                end = lf;
                skip = 2;
            }
            if (end != std::string::npos && end <= limits_.max_head_bytes) break;
            if (in.buf.size() > limits_.max_head_bytes) {
                end = std::string::npos;
                break;
            }
            if (!(got = in.fill(head_deadline, timed_out))) break;
        }
        if (end == std::string::npos) {
            const bool started = !in.buf.empty();
            if (in.buf.size() > limits_.max_head_bytes)
                fail(431,
                     "the request head is larger than " + std::to_string(limits_.max_head_bytes) + " bytes");
            else if (timed_out && started)
                fail(408, "the request head did not arrive within " +
                              std::to_string(limits_.head_deadline.count()) + " ms");
            break;
        }
        (void)got;
        Head head;
        head.req.peer = c->peer;
        if (auto r = parse_head(std::string_view(in.buf).substr(0, end), limits_, head)) {
            fail(r->status, r->message);
            break;
        }
        in.buf.erase(0, end + skip);
        set_waiting(false);  // being answered: no longer a candidate to make room
        HttpRequest& req = head.req;

        const std::string* host = req.header("Host");
        std::size_t hosts = 0;
        for (const auto& h : req.headers) hosts += iequals(h.name, "Host");
        if (hosts > 1 || (!host && !head.http10)) {
            fail(400, "a request names exactly one Host");
            break;
        }
        if (host && !host_names_server(*host, at_, port_)) {
            fail(403, "Host '" + quoted(*host) + "' is not this server; open it as http://" +
                          (at_.host.find(':') != std::string::npos ? "[" + at_.host + "]" : at_.host) + ":" +
                          std::to_string(port_) + "/");
            break;
        }

        // The body: by length or in chunks, never more than the limit.
        const std::string* length_text = req.header("Content-Length");
        const std::string* coding = req.header("Transfer-Encoding");
        std::size_t lengths = 0;
        for (const auto& h : req.headers) lengths += iequals(h.name, "Content-Length");
        if (coding && length_text) {
            fail(400, "a request has Content-Length or Transfer-Encoding, not both");
            break;
        }
        if (coding && !iequals(*coding, "chunked")) {
            fail(501, "Transfer-Encoding '" + quoted(*coding) +
                          "' is not taken: send chunked or a Content-Length");
            break;
        }
        std::uint64_t length = 0;
        if (length_text) {
            const auto [p, ec] =
                std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
            if (lengths > 1 || length_text->empty() || ec == std::errc::invalid_argument ||
                p != length_text->data() + length_text->size()) {
                fail(400, "Content-Length '" + quoted(*length_text) + "' is not one whole number");
                break;
            }
            if (ec == std::errc::result_out_of_range || length > limits_.max_body_bytes) {
                fail(413, "the body is larger than " + std::to_string(limits_.max_body_bytes) + " bytes");
                break;
            }
        }
        if (const std::string* expect = req.header("Expect")) {
            if (!iequals(*expect, "100-continue")) {
                fail(417, "Expect '" + quoted(*expect) + "' is not taken");
                break;
            }
            if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", limits_.send_stall)) break;
        }
        const auto body_deadline = Clock::now() + limits_.body_deadline;
        const auto need = [&](std::size_t n) {
            bool late = false;
            while (in.buf.size() < n)
                if (!in.fill(body_deadline, late)) return false;
            return true;
        };
        std::optional<Refusal> body_refusal;
        bool body_lost = false;
        if (coding) {
            for (;;) {
                // A chunk-size line: hex digits, perhaps extensions after ';'.
                std::size_t nl;
                while ((nl = in.buf.find('\n')) == std::string::npos) {
                    if (in.buf.size() > 256) {
                        body_refusal = Refusal{400, "a chunk-size line longer than 256 bytes"};
                        break;
                    }
                    if (!need(in.buf.size() + 1)) {
                        body_lost = true;
                        break;
                    }
                }
                if (body_refusal || body_lost) break;
                std::string_view size_line = std::string_view(in.buf).substr(0, nl);
                if (!size_line.empty() && size_line.back() == '\r') size_line.remove_suffix(1);
                size_line = trim(size_line.substr(0, size_line.find(';')));
                std::uint64_t size = 0;
                const auto [p, ec] =
                    std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
                if (size_line.empty() || p != size_line.data() + size_line.size() ||
                    ec == std::errc::invalid_argument) {
                    body_refusal =
                        Refusal{400, "the chunk size '" + quoted(size_line) + "' is not hexadecimal"};
                    break;
                }
                in.buf.erase(0, nl + 1);
                if (ec == std::errc::result_out_of_range || size > limits_.max_body_bytes - req.body.size()) {
                    body_refusal = Refusal{
                        413, "the body is larger than " + std::to_string(limits_.max_body_bytes) + " bytes"};
                    break;
                }
                if (size == 0) {
                    // Trailer lines up to an empty one, within the head's limits.
                    std::size_t trailers = 0;
                    for (;;) {
                        while ((nl = in.buf.find('\n')) == std::string::npos && !body_lost) {
                            if (in.buf.size() > limits_.max_head_bytes) break;
                            body_lost = !need(in.buf.size() + 1);
                        }
                        if (body_lost) break;
                        if (nl == std::string::npos || ++trailers > limits_.max_headers) {
                            body_refusal = Refusal{431, "too many or too long trailer lines"};
                            break;
                        }
                        const bool blank = nl == 0 || (nl == 1 && in.buf[0] == '\r');
                        in.buf.erase(0, nl + 1);
                        if (blank) break;
                    }
                    break;
                }
                if (!need(size + 2)) {
                    body_lost = true;
                    break;
                }
                req.body.append(in.buf, 0, size);
                std::size_t after = size;
                if (in.buf.compare(after, 2, "\r\n") == 0)
                    after += 2;
                else if (in.buf[after] == '\n')
                    after += 1;
                else {
                    body_refusal = Refusal{400, "a chunk does not end with CRLF"};
                    break;
                }
                in.buf.erase(0, after);
            }
        } else if (length > 0) {
            if (!need(length))
                body_lost = true;
            else {
                req.body = in.buf.substr(0, length);
                in.buf.erase(0, length);
            }
        }
        if (body_refusal) {
            fail(body_refusal->status, body_refusal->message);
            break;
        }
        if (body_lost) {
            fail(408,
                 "the body did not arrive within " + std::to_string(limits_.body_deadline.count()) + " ms");
            break;
        }

        const std::string* conn = req.header("Connection");
        bool keep_alive = !head.http10 && !(conn && iequals(*conn, "close"));
        HttpResponse res;
        try {
            handler_(req, res);
        } catch (const std::exception& e) {
            res = error_response(500, std::string("the request failed: ") + e.what());
        }
        if (!answer(res, req.method == "HEAD", keep_alive)) break;
        set_waiting(true);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
    }
    finish(c);
}

}  // namespace rig::net
