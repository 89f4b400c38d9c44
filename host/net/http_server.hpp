#pragma once
// A small HTTP/1.1 server for the tool's dashboard, built to stay bounded whatever a client sends:
//
//   - a request head (request line and headers) of at most max_head_bytes and max_headers lines,
//     complete within head_deadline of the moment the server started waiting for it (a client that
//     trickles its headers is answered 408 and dropped, whatever its pace);
//   - a body of at most max_body_bytes, whether sized by Content-Length or sent chunked (the chunks
//     are counted as they arrive: 413 and the connection closed as soon as the sum passes the
//     limit), complete within body_deadline;
//   - the Host header naming this server (see host_names_server): a page on another name that
//     resolves here (DNS rebinding) is refused 403;
//   - at most max_connections at once, max_per_client of them from one address. When full, the
//     connection that has waited longest for a request head (a slow client, an idle keep-alive) is
//     closed to make room; when none is waiting, the newcomer is answered 503 and closed;
//   - every send non-blocking: a client that takes no byte for send_stall is dropped;
//   - no Range support: every GET is answered whole (a Range header is ignored, as HTTP allows).
//
// One thread per connection runs the handler; handlers may block (an event stream does).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/net/listen_address.hpp"

namespace rig::net {

struct HttpHeader {
    std::string name, value;
};

struct HttpRequest {
    std::string method, target, path;  // path: target up to '?'
    std::vector<HttpHeader> headers;
    std::string body;
    std::string peer;  // the client's address

    // The first header of that name (case-insensitive), or null.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    using Writer = std::function<bool(std::string_view)>;

    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<HttpHeader> headers;
    std::string body;
    // A body produced as it goes (an event stream, a file): called with a writer until it returns
    // false; the writer returns false once the client is gone or stalled. Without stream_length the
    // body ends when the connection closes.
    std::function<bool(const Writer&)> stream;
    std::optional<std::uint64_t> stream_length;
    // Runs when the connection's handling of this response ends, whatever ended it.
    std::function<void()> on_done;
};

struct HttpLimits {
    std::size_t max_head_bytes = 8192;
    std::size_t max_headers = 64;
    std::size_t max_body_bytes = 4096;
    std::chrono::milliseconds head_deadline{5000};
    std::chrono::milliseconds body_deadline{5000};
    std::chrono::milliseconds send_stall{5000};
    std::size_t max_connections = 32;
    std::size_t max_per_client = 24;
};

struct HttpServerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether a Host header names a server listening at `bound` on `port`: an IP address literal (it
// cannot be rebound to another machine), localhost, the bound host itself or this machine's host
// name; with a port, that port. A name that is none of these is some other site's.
bool host_names_server(std::string_view host, const ListenAddress& bound, int port);

class HttpServer {
  public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // The body of an answer the server gives itself (400, 403, 408, 413, 431, 503 ...): by default
    // the message as plain text.
    using ErrorBody = std::function<void(HttpResponse&, int status, const std::string& message)>;

    // Binds and starts accepting; throws HttpServerError with the system's reason.
    HttpServer(const ListenAddress& at, HttpLimits limits, Handler handler, ErrorBody error_body = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    const HttpLimits& limits() const { return limits_; }
    std::size_t connections() const;

    // Closes the listener and every connection, and waits for their threads. Idempotent.
    void stop();

  private:
    struct Connection;
    void accept_loop();
    void admit(int fd, std::string peer);
    void serve(std::list<Connection>::iterator c);
    HttpResponse error_response(int status, const std::string& message) const;
    void refuse(int fd, int status, const std::string& message);
    void finish(std::list<Connection>::iterator c);

    const ListenAddress at_;
    const HttpLimits limits_;
    const Handler handler_;
    const ErrorBody error_body_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;   // an eventfd that ends the accept loop
    int spare_fd_ = -1;  // held so that an accept can still be answered when descriptors run out
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Connection> connections_;
    bool stopping_ = false;
};

}  // namespace rig::net
