#include "host/web/dashboard.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/chip/motor_channels.hpp"
#include "host/web/assets.hpp"
#include "sim/session/event_schema.hpp"

namespace rig::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kKeepAliveEvery = std::chrono::milliseconds(1000);  // lets a vanished page be noticed
constexpr double kStatusEvery_s = 0.25;
constexpr std::size_t kMaxBodyBytes = 4096;

double wall_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void json_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json");
}

// A browser names the page that sent a POST; only this dashboard's own page may drive the rig.
bool foreign_origin(const httplib::Request& req) {
    if (!req.has_header("Origin")) return false;
    const std::string origin = req.get_header_value("Origin");
    const auto scheme = origin.find("://");
    return scheme == std::string::npos || origin.substr(scheme + 3) != req.get_header_value("Host");
}

}  // namespace

Dashboard::Dashboard(DashboardOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    csv_ = std::tmpfile();
    if (!csv_)
        throw WebError(std::string("cannot open a temporary file for the session's CSV: ") +
                       std::strerror(errno));
    std::fputs(csv_header(options_.limits.simulation).c_str(), csv_);

    // One thread per connection; a page holds its event stream and a few short requests at once.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second tool bind
    // the same port and silently take half of the connections.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_payload_max_length(kMaxBodyBytes);
    routes();

    const std::string& host = options_.address.host;
    errno = 0;
    if (options_.address.port == 0) {
        port_ = server_->bind_to_any_port(host);
    } else {
        port_ = server_->bind_to_port(host, options_.address.port) ? options_.address.port : -1;
    }
    if (port_ <= 0) {
        const int err = errno;
        std::fclose(csv_);
        throw WebError("cannot listen on " + web_url(host, options_.address.port) + ": " +
                       (err ? std::strerror(err) : "the address cannot be bound") +
                       " (is another program on that port, or is the host not an address of this machine?)");
    }
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listen_ended_ = true;
    });
    // stop() does nothing to a server that is not running yet: wait for it, so a quick destruction
    // cannot leave the accept loop running.
    while (!server_->is_running() && !listen_ended_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Dashboard::~Dashboard() {
    // Let each page take what is still queued for it (its last lines, the final status) before the
    // server closes the connections.
    hub_.close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (hub_.clients() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_->stop();
    if (thread_.joinable()) thread_.join();
    std::fclose(csv_);
}

std::string Dashboard::info_json() const {
    const ControlLimits& l = options_.limits;
    Json j = {{"tool", options_.tool},
              {"source", options_.source},
              {"simulation", l.simulation},
              {"controls", control_names(l)},
              {"max_rate_hz", l.max_rate_hz}};
    // What the page would otherwise write a second time: the timer's ticks, the pulse axis, the events.
    using namespace rig::chip;
    j["ticks_per_ms"] = kPwmTicksPerMs;
    j["pulse_ms"] = {{"esc_min", kEscPulseMinMs},
                     {"esc_max", kEscPulseMaxMs},
                     {"axis_lo", kPulseAxisMs.lo},
                     {"axis_hi", kPulseAxisMs.hi}};
    if (l.simulation) {
        j["max_impulse_nms"] = l.max_impulse_nms;
        j["max_tilt_deg"] = l.max_tilt_deg;
        j["events"] = Json::parse(sim::event_schema_json());
    }
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Dashboard::greeting() {
    std::string g = "retry: 2000\n\n" + sse_frame("info", info_json());
    std::lock_guard lock(status_mutex_);
    if (!last_status_frame_.empty()) g += last_status_frame_;
    return g;
}

void Dashboard::routes() {
    for (const Asset& a : assets()) {
        server_->Get(std::string(a.path), [a](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(a.body.data(), a.body.size(), std::string(a.content_type).c_str());
        });
    }

    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        auto client = hub_.subscribe(greeting());
        if (!client) {
            res.status = 503;
            res.set_content("too many live views are open (at most " + std::to_string(hub_.max_clients()) +
                                "); close one and reload",
                            "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t, httplib::DataSink& sink) {
                std::string batch;
                if (!client->take(batch, kKeepAliveEvery)) {
                    sink.done();  // the tool is shutting down
                    return true;
                }
                if (batch.empty()) batch = ": keep-alive\n\n";
                return sink.write(batch.data(), batch.size());
            },
            [this, client](bool) { hub_.unsubscribe(client); });
    });

    server_->Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(info_json(), "application/json");
    });

    server_->Get("/session.csv", [this](const httplib::Request&, httplib::Response& res) {
        std::string csv;
        {
            std::lock_guard lock(csv_mutex_);
            std::fflush(csv_);
            const long size = std::ftell(csv_);
            csv.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
            std::rewind(csv_);
            csv.resize(std::fread(csv.data(), 1, csv.size(), csv_));
            std::fseek(csv_, 0, SEEK_END);
        }
        res.set_header("Content-Disposition", "attachment; filename=\"rig-session.csv\"");
        res.set_content(std::move(csv), "text/csv");
    });

    server_->Post(R"(/api/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
        if (foreign_origin(req))
            return json_error(res, 403,
                              "a page from " + req.get_header_value("Origin") +
                                  " may not drive the rig; use the dashboard's own page or a program");
        auto parsed = parse_control(req.matches[1].str(), req.body, options_.limits);
        if (auto* e = std::get_if<ApiError>(&parsed)) return json_error(res, e->status, e->message);
        const Control c = std::get<Control>(parsed);
        {
            std::lock_guard lock(controls_mutex_);
            if (acts_on_rig(c) && rig_events_ >= options_.limits.max_rig_events)
                return json_error(res, 429,
                                  "this run has taken " + std::to_string(rig_events_) +
                                      " pokes, resets and events, as many as it keeps figures for; start a "
                                      "new run for more (the poll rate can still be changed)");
            if (acts_on_rig(c)) ++rig_events_;
            controls_.push_back(c);
        }
        res.set_content("{\"accepted\":" + control_json(c) + "}", "application/json");
    });

    server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 413)
            return json_error(res, 413,
                              "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        if (res.status == 404)
            return json_error(
                res, 404,
                "no " + req.method + " " + req.path +
                    " here: the page is GET /, the stream GET /events, the controls POST /api/...");
        json_error(res, res.status, "request failed");
    });
}

void Dashboard::publish(const Sample& s) {
    {
        std::lock_guard lock(csv_mutex_);
        std::fputs(csv_row(s, options_.limits.simulation).c_str(), csv_);
    }
    if (hub_.clients() > 0) hub_.publish(sse_frame("", sample_json(s)));
}

void Dashboard::publish(const Status& s) {
    const double now = wall_s();
    std::string frame;
    {
        std::lock_guard lock(status_mutex_);
        const bool changed = last_sent_state_ != s.state;
        if (!changed && now - last_status_wall_s_ < kStatusEvery_s) return;
        last_sent_state_ = s.state;
        last_status_wall_s_ = now;
        last_status_frame_ = sse_frame("status", status_json(s));
        frame = last_status_frame_;
    }
    hub_.publish(std::move(frame));
}

std::vector<Control> Dashboard::take_controls() {
    std::lock_guard lock(controls_mutex_);
    std::vector<Control> out(controls_.begin(), controls_.end());
    controls_.clear();
    return out;
}

void announce(const Dashboard& d, const WebAddress& a, const char* tool) {
    std::printf("web: %s\n", d.url().c_str());
    std::fflush(stdout);
    if (!a.loopback())
        std::fprintf(stderr,
                     "%s: warning: the dashboard listens on %s: anyone who can reach this machine on that "
                     "network can watch and control the rig (give 127.0.0.1:PORT to keep it local)\n",
                     tool, a.host.c_str());
}

}  // namespace rig::web
