#pragma once
// The dashboard's gains panel in `rig sim --web`: the controller build options of the running image
// (the names, firmware values and limits of `rig tune`), a try of other values and a keep.
//
//   POST /api/try   {"outer_kp": 4, "inner_kd": 0.2}   any of the options; the others keep the running
//                   image's values. 202 while the image builds (`make firmware PID_...=` in the checkout
//                   rig was built from, once per set of options), 409 while another try builds, 400
//                   naming the field and its range. Once built, the run restarts on it (take_built).
//   POST /api/keep  {}   writes OUT/gains.txt (the `make firmware` options, as `rig tune` writes them) and
//                   OUT/kel.elf (the running image), so that `rig sim --image OUT/kel.elf` knows its gains.
//
// Every change of the panel's state (idle, building, failed) goes to the pages as a `gains` event.
// The build runs on a thread of its own: the server and the stream go on while it builds.
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rig::web {

struct ApiAnswer {
    int status = 200;
    std::string json;
};

struct GainsSetup {
    std::string checkout;       // where `make firmware` runs; empty: tries are refused, saying why
    std::string image;          // the image the run starts on
    std::string default_image;  // the image built without options (its gains are the firmware's)
    std::string out;            // the run folder: gains.txt, kel.elf and the build logs go here
};

// The values of every controller option, in rig::tune::gain_options() order.
using GainValues = std::vector<double>;

struct BuiltImage {
    std::string image;
    GainValues gains;
    unsigned try_number = 0;
};

class GainsPanel {
  public:
    // `changed` gets the panel's state (state_json) on every change, from whichever thread made it.
    GainsPanel(GainsSetup setup, std::function<void(const std::string&)> changed);
    ~GainsPanel();
    GainsPanel(const GainsPanel&) = delete;
    GainsPanel& operator=(const GainsPanel&) = delete;

    // The options for /api/info: [{"name", "option", "firmware", "min", "max", "ticks"}].
    static std::string fields_json();

    // {"state": "idle"|"building"|"failed", "running": {name: value}, "known": bool, "image",
    //  "try", "message"}
    std::string state_json() const;

    ApiAnswer try_gains(std::string_view body);
    ApiAnswer keep();

    // The image of a finished try, once; the caller restarts the run on it and calls running().
    std::optional<BuiltImage> take_built();
    void running(const BuiltImage& b);

    // Ends a build that runs (SIGTERM to make) and waits for its thread.
    void stop();

    // The running image's gains, and whether they are known (the default image, a gains.txt beside the
    // image, or a try of this panel) or the firmware's values shown in their place.
    GainValues running_gains() const;
    bool gains_known() const;

  private:
    void build(GainValues gains, unsigned number);
    void publish_locked(std::unique_lock<std::mutex>& lock);
    std::string state_json_locked() const;

    GainsSetup setup_;
    std::function<void(const std::string&)> changed_;
    mutable std::mutex mutex_;
    std::string image_;
    GainValues running_;
    bool known_ = false;
    enum class State { Idle, Building, Failed } state_ = State::Idle;
    std::string message_;
    unsigned tries_ = 0;
    std::optional<BuiltImage> built_;
    std::thread builder_;
    volatile std::sig_atomic_t stop_build_ = 0;
};

// The make options of a set of gains, only those that differ from the firmware's values.
std::vector<std::string> gain_make_options(const GainValues& gains);
// Every option in the `make firmware` form: "PID_OUTER_KP=3 PID_OUTER_KI=1 ...".
std::string gains_make_text(const GainValues& gains);
// The gains of a gains.txt: its PID_NAME=VALUE words over the firmware's values; empty when a word is not
// one (the file is then not taken).
std::optional<GainValues> gains_from_make_text(std::string_view text);

}  // namespace rig::web
