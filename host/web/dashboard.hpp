#pragma once
// The live dashboard: an HTTP server (rig::net::HttpServer, its own threads, bounded against hostile
// clients) that serves the page from memory, streams the loop's telemetry as server-sent events and
// hands the page's controls back to the loop.
//
//   GET  /             the page (plots, beam, numbers, state, controls)
//   GET  /events       text/event-stream, see events.hpp
//   GET  /api/info     what serves the page and which controls it takes (JSON)
//   GET  /session.csv  every line of the session so far
//   POST /api/NAME     a control, see controls.hpp; 200 with {"accepted": ..., "said": "..."} or 4xx
//                      {"error": "..."} (429 past the run's limit of pokes, resets and events); the gains
//                      panel's try and keep (gains_panel.hpp) through more_controls
//
// A page that opens late gets the run so far before the live lines: a `history` event, then the
// current run's last kHistoryS seconds of lines (at most kHistoryLines), so a reload does not start
// empty; the event says whether earlier lines were cut. When the run restarts (a try of other gains),
// new_run() tells the pages, with the previous run's roll from its release for the grey overlay.
//
// The loop's side is publish() and take_controls(), both non-blocking: the loop never waits for a
// page. The session's CSV goes to an unlinked temporary file, so a long session keeps memory flat.
// A POST that carries an Origin header of another site is refused (403), so a page elsewhere in the
// browser cannot drive the rig; programs without a browser (curl) send no Origin and are served. A
// request whose Host is not this server's (a name rebound to this machine) is refused before that.
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/net/http_server.hpp"
#include "host/web/controls.hpp"
#include "host/web/gains_panel.hpp"
#include "host/web/events.hpp"
#include "host/web/sse_hub.hpp"
#include "host/web/web_address.hpp"

namespace rig::web {

struct WebError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DashboardOptions {
    WebAddress address;
    std::string tool = "rig monitor";  // who serves the page, shown in its title
    std::string source;                // what it watches: a port, or the image and rig
    ControlLimits limits;
    // What one client may send and hold (sizes, deadlines, connections); the body limit is the
    // controls' own.
    rig::net::HttpLimits http;
    // Controls answered at once by the tool (the gains panel): the name after /api/ and the body;
    // std::nullopt for a name it does not take. Their names, for /api/info and the 404 message.
    std::function<std::optional<ApiAnswer>(std::string_view name, std::string_view body)> more_controls;
    std::vector<std::string> more_control_names;
    // More members of /api/info: a name and its JSON text ("gains" and the fields of the panel).
    std::vector<std::pair<std::string, std::string>> more_info;
};

class Dashboard {
  public:
    // Binds and starts serving; throws WebError naming the address when it cannot listen.
    explicit Dashboard(DashboardOptions options);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    int port() const { return port_; }
    std::string url() const { return web_url(options_.address.host, port_); }

    // From the loop. A sample goes to the CSV and to every page; a status goes out when its state
    // differs from the last one sent, otherwise at most four times a second.
    void publish(const Sample& s);
    void publish(const Status& s);
    // A named event for every page, kept for the greeting of a page that opens later (the last one of
    // each name): the gains panel's state.
    void publish_named(const std::string& name, const std::string& json);
    // The run restarts on another image: the history starts afresh and every page gets a `run` event
    // with `label`, the previous run's true roll from its release (its first kHistoryS seconds) and
    // `previous_label`, what that run was.
    void new_run(const std::string& label, const std::string& previous_label);

    static constexpr double kHistoryS = 60;  // the page keeps as much
    static constexpr std::size_t kHistoryLines = 20000;

    // The controls posted since the last call, oldest first.
    std::vector<Control> take_controls();

    std::size_t viewers() const { return hub_.clients(); }

  private:
    void handle(const rig::net::HttpRequest& req, rig::net::HttpResponse& res);
    void serve_events(rig::net::HttpResponse& res);
    void serve_session_csv(rig::net::HttpResponse& res);
    void serve_control(const rig::net::HttpRequest& req, rig::net::HttpResponse& res);
    std::string info_json() const;
    std::vector<std::string> all_controls() const;
    std::string greeting_locked();
    std::string previous_json_locked() const;

    DashboardOptions options_;
    SseHub hub_;
    int port_ = 0;

    std::mutex controls_mutex_;
    std::deque<Control> controls_;
    std::size_t rig_events_ = 0;  // pokes, resets and events accepted so far

    std::mutex status_mutex_;
    std::string last_status_frame_;
    std::optional<BoardState> last_sent_state_;
    double last_status_wall_s_ = -1e9;

    // The current run's lines for a page that opens late: their frames, the poll rate points, the
    // roll from the release for a later grey overlay; and the previous run's roll.
    struct Kept {
        double t_s;
        std::string frame;
    };
    std::mutex history_mutex_;
    std::deque<Kept> history_;
    std::deque<std::pair<double, double>> poll_history_;
    std::vector<std::pair<double, double>> run_roll_, previous_roll_;
    std::string previous_label_;
    std::uint64_t run_lines_ = 0;
    std::vector<std::pair<std::string, std::string>> named_frames_;  // under status_mutex_

    std::mutex csv_mutex_;
    std::FILE* csv_ = nullptr;

    std::unique_ptr<rig::net::HttpServer> server_;  // last: stopped before the state it serves goes
};

// Prints "web: URL" as the first line of stdout (flushed) and, for an address other machines can
// reach, a warning on stderr; `tool` prefixes the warning ("rig sim").
void announce(const Dashboard& d, const WebAddress& a, const char* tool);

}  // namespace rig::web
