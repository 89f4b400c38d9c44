#include "host/web/dashboard.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/chip/motor_channels.hpp"
#include "host/web/assets.hpp"
#include "sim/session/event_schema.hpp"

namespace rig::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kKeepAliveEvery = std::chrono::milliseconds(1000);  // lets a vanished page be noticed
constexpr double kStatusEvery_s = 0.25;

double wall_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t kCsvPiece = 64 * 1024;

void json_error(rig::net::HttpResponse& res, int status, const std::string& message) {
    res.status = status;
    res.content_type = "application/json";
    res.body = Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A browser names the page that sent a POST; only this dashboard's own page may drive the rig. The
// server has checked that Host names it, so an Origin equal to it is this page.
bool foreign_origin(const rig::net::HttpRequest& req) {
    const std::string* origin = req.header("Origin");
    if (!origin) return false;
    const std::string* host = req.header("Host");
    const auto scheme = origin->find("://");
    return scheme == std::string::npos || !host || origin->substr(scheme + 3) != *host;
}

// Client text in a message: a bounded prefix.
std::string prefix(std::string_view s, std::size_t max = 80) {
    return s.size() <= max ? std::string(s) : std::string(s.substr(0, max)) + "...";
}

}  // namespace

Dashboard::Dashboard(DashboardOptions options) : options_(std::move(options)) {
    csv_ = std::tmpfile();
    if (!csv_)
        throw WebError(std::string("cannot open a temporary file for the session's CSV: ") +
                       std::strerror(errno));
    std::fputs(csv_header(options_.limits.simulation).c_str(), csv_);

    try {
        server_ = std::make_unique<rig::net::HttpServer>(
            options_.address, options_.http,
            [this](const rig::net::HttpRequest& req, rig::net::HttpResponse& res) { handle(req, res); },
            json_error);
    } catch (const rig::net::HttpServerError& e) {
        std::fclose(csv_);
        throw WebError("cannot listen on " + web_url(options_.address.host, options_.address.port) + ": " +
                       e.what() +
                       " (is another program on that port, or is the host not an address of this machine?)");
    }
    port_ = server_->port();
}

Dashboard::~Dashboard() {
    // Let each page take what is still queued for it (its last lines, the final status) before the
    // server closes the connections.
    hub_.close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (hub_.clients() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_->stop();
    std::fclose(csv_);
}

std::string Dashboard::info_json() const {
    const ControlLimits& l = options_.limits;
    Json j = {{"tool", options_.tool},
              {"source", options_.source},
              {"simulation", l.simulation},
              {"controls", all_controls()},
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
    for (const auto& [name, text] : options_.more_info) j[name] = Json::parse(text);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> Dashboard::all_controls() const {
    auto names = control_names(options_.limits);
    names.insert(names.end(), options_.more_control_names.begin(), options_.more_control_names.end());
    return names;
}

std::string Dashboard::previous_json_locked() const {
    if (previous_roll_.empty()) return "null";
    Json points = Json::array();
    for (const auto& [t, roll] : previous_roll_) points.push_back({t, roll});
    return Json{{"label", previous_label_}, {"true_roll_deg", points}}.dump(-1, ' ', false,
                                                                            Json::error_handler_t::replace);
}

std::string Dashboard::greeting_locked() {
    std::string g = "retry: 2000\n\n" + sse_frame("info", info_json());
    Json poll = Json::array();
    for (const auto& [t, hz] : poll_history_) poll.push_back({t, hz});
    Json h = {{"lines", history_.size()},
              {"run_lines", run_lines_},
              {"cut", run_lines_ > history_.size()},
              {"from_t_s", history_.empty() ? Json(nullptr) : Json(history_.front().t_s)},
              {"kept_s", kHistoryS},
              {"kept_lines", kHistoryLines},
              {"poll", poll},
              {"previous", Json::parse(previous_json_locked())}};
    std::string frames;
    for (const Kept& k : history_) frames += k.frame;
    std::lock_guard lock(status_mutex_);
    for (const auto& [name, json] : named_frames_) g += sse_frame(name, json);
    g += sse_frame("history", h.dump(-1, ' ', false, Json::error_handler_t::replace)) + frames;
    if (!last_status_frame_.empty()) g += last_status_frame_;
    return g;
}

void Dashboard::handle(const rig::net::HttpRequest& req, rig::net::HttpResponse& res) {
    res.headers.push_back({"Cache-Control", "no-cache"});
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (get) {
        for (const Asset& a : assets())
            if (req.path == a.path) {
                res.content_type = std::string(a.content_type);
                res.body.assign(a.body.data(), a.body.size());
                return;
            }
        if (req.path == "/events") return serve_events(res);
        if (req.path == "/api/info") {
            res.content_type = "application/json";
            res.body = info_json();
            return;
        }
        if (req.path == "/session.csv") return serve_session_csv(res);
    }
    if (req.method == "POST" && req.path.starts_with("/api/")) return serve_control(req, res);
    json_error(res, 404,
               "no " + prefix(req.method, 16) + " " + prefix(req.path) +
                   " here: the page is GET /, the stream GET /events, the controls POST /api/...");
}

void Dashboard::serve_events(rig::net::HttpResponse& res) {
    // Under the history's lock, so that no line is both in the greeting and live, nor in neither.
    std::shared_ptr<SseClient> client;
    {
        std::lock_guard lock(history_mutex_);
        client = hub_.subscribe(greeting_locked());
    }
    if (!client) {
        res.status = 503;
        res.body = "too many live views are open (at most " + std::to_string(hub_.max_clients()) +
                   "); close one and reload";
        return;
    }
    res.headers = {{"Cache-Control", "no-store"}};
    res.content_type = "text/event-stream";
    res.stream = [client](const rig::net::HttpResponse::Writer& write) {
        std::string batch;
        if (!client->take(batch, kKeepAliveEvery)) return false;  // the tool is shutting down
        if (batch.empty()) batch = ": keep-alive\n\n";
        return write(batch);
    };
    res.on_done = [this, client] { hub_.unsubscribe(client); };
}

void Dashboard::serve_session_csv(rig::net::HttpResponse& res) {
    // Sent from the file piece by piece, up to its length now: a long session costs no memory.
    long size;
    {
        std::lock_guard lock(csv_mutex_);
        std::fflush(csv_);
        size = std::ftell(csv_);
    }
    const int fd = ::fileno(csv_);
    auto sent = std::make_shared<std::uint64_t>(0);
    const std::uint64_t length = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    res.headers.push_back({"Content-Disposition", "attachment; filename=\"rig-session.csv\""});
    res.content_type = "text/csv";
    res.stream_length = length;
    res.stream = [fd, sent, length](const rig::net::HttpResponse::Writer& write) {
        if (*sent >= length) return false;
        std::string piece(std::min<std::uint64_t>(kCsvPiece, length - *sent), '\0');
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(*sent));
        if (n <= 0) return false;
        piece.resize(static_cast<std::size_t>(n));
        *sent += static_cast<std::uint64_t>(n);
        return write(piece);
    };
}

void Dashboard::serve_control(const rig::net::HttpRequest& req, rig::net::HttpResponse& res) {
    if (foreign_origin(req))
        return json_error(res, 403,
                          "a page from " + prefix(*req.header("Origin")) +
                              " may not drive the rig; use the dashboard's own page or a program");
    const std::string_view name = std::string_view(req.path).substr(5);
    if (options_.more_controls)
        if (auto answer = options_.more_controls(name, req.body)) {
            res.status = answer->status;
            res.content_type = "application/json";
            res.body = std::move(answer->json);
            return;
        }
    auto parsed = parse_control(name, req.body, options_.limits);
    if (auto* e = std::get_if<ApiError>(&parsed)) {
        std::string message = e->message;
        for (const auto& n : options_.more_control_names) message += ", /api/" + n;
        return json_error(res, e->status, message);
    }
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
    res.content_type = "application/json";
    res.body = "{\"accepted\":" + control_json(c) +
               ",\"said\":" + Json(control_said(c)).dump(-1, ' ', false, Json::error_handler_t::replace) +
               "}";
}

void Dashboard::publish(const Sample& s) {
    {
        std::lock_guard lock(csv_mutex_);
        std::fputs(csv_row(s, options_.limits.simulation).c_str(), csv_);
    }
    std::string frame = sse_frame("", sample_json(s));
    std::lock_guard lock(history_mutex_);
    ++run_lines_;
    if (s.truth && s.t_s <= kHistoryS) run_roll_.emplace_back(s.t_s, s.truth->true_roll_deg);
    history_.push_back({s.t_s, frame});
    while (history_.size() > kHistoryLines || history_.front().t_s < s.t_s - kHistoryS) history_.pop_front();
    if (hub_.clients() > 0) hub_.publish(std::move(frame));
}

void Dashboard::publish_named(const std::string& name, const std::string& json) {
    {
        std::lock_guard lock(status_mutex_);
        auto it = std::find_if(named_frames_.begin(), named_frames_.end(),
                               [&](const auto& f) { return f.first == name; });
        if (it == named_frames_.end())
            named_frames_.emplace_back(name, json);
        else
            it->second = json;
    }
    hub_.publish(sse_frame(name, json));
}

void Dashboard::new_run(const std::string& label, const std::string& previous_label) {
    {
        std::lock_guard lock(controls_mutex_);
        rig_events_ = 0;  // the new run keeps figures of its own
    }
    std::lock_guard lock(history_mutex_);
    previous_roll_ = std::move(run_roll_);
    run_roll_.clear();
    previous_label_ = previous_label;
    history_.clear();
    poll_history_.clear();
    run_lines_ = 0;
    const std::string previous = previous_json_locked();
    hub_.publish(
        sse_frame("run", "{\"label\":" + Json(label).dump(-1, ' ', false, Json::error_handler_t::replace) +
                             ",\"previous\":" + previous + "}"));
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
    if (s.state == BoardState::Running || s.state == BoardState::NoAnswer) {
        std::lock_guard lock(history_mutex_);
        poll_history_.emplace_back(s.t_s, s.poll_hz);
        while (poll_history_.front().first < s.t_s - kHistoryS) poll_history_.pop_front();
    }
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
