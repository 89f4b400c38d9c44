#include "host/web/gains_panel.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/io/json_text.hpp"
#include "host/sweep/process_pool.hpp"
#include "host/sweep/sweep_results.hpp"
#include "host/sweep/variant_image.hpp"
#include "host/web/shown_path.hpp"
#include "host/tune/gain_space.hpp"

namespace rig::web {

namespace {

using Json = nlohmann::ordered_json;
using rig::tune::gain_options;
using rig::tune::gain_text;
using rig::tune::GainOption;

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

GainValues firmware_gains() {
    GainValues v;
    for (const auto& o : gain_options()) v.push_back(o.firmware);
    return v;
}

std::size_t index_of(const GainOption& o) {
    return static_cast<std::size_t>(&o - gain_options().data());
}

// "outer_kp=4 inner_kd=0.2": the options that differ from the firmware's, or "the firmware's gains".
std::string changed_text(const GainValues& g) {
    std::string s;
    for (const auto& o : gain_options())
        if (gain_text(o, g[index_of(o)]) != gain_text(o, o.firmware))
            s += std::string(s.empty() ? "" : " ") + o.name + "=" + gain_text(o, g[index_of(o)]);
    return s.empty() ? "the firmware's gains" : s;
}

std::string accepted_text(const GainOption& o) {
    return o.ticks ? "timer ticks, a whole number from 0 to " + num(rig::tune::gain_max(o)) + " (1800 per ms)"
                   : "a number from 0 to " + num(rig::tune::gain_max(o));
}

std::string names_text() {
    std::string s;
    for (const auto& o : gain_options()) s += std::string(s.empty() ? "" : ", ") + o.name;
    return s;
}

ApiAnswer error(int status, const std::string& message) {
    return {status, Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

ApiAnswer refusal(const std::string& message) {
    return error(
        400, message + " (POST /api/try takes {\"NAME\": VALUE, ...} with NAME among " + names_text() + ")");
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

}  // namespace

std::vector<std::string> gain_make_options(const GainValues& gains) {
    std::vector<std::string> out;
    for (const auto& o : gain_options())
        if (gain_text(o, gains.at(index_of(o))) != gain_text(o, o.firmware))
            out.push_back(std::string(o.label) + "=" + gain_text(o, gains.at(index_of(o))));
    return out;
}

std::string gains_make_text(const GainValues& gains) {
    std::string s;
    for (const auto& o : gain_options())
        s += std::string(s.empty() ? "" : " ") + o.label + "=" + gain_text(o, gains.at(index_of(o)));
    return s;
}

std::optional<GainValues> gains_from_make_text(std::string_view text) {
    GainValues g = firmware_gains();
    std::istringstream words{std::string(text)};
    bool any = false;
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        const GainOption* found = nullptr;
        for (const auto& o : gain_options())
            if (eq != std::string::npos && w.compare(0, eq, o.label) == 0 &&
                eq == std::string(o.label).size())
                found = &o;
        if (!found) return std::nullopt;
        const std::string value = w.substr(eq + 1);
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
        g[index_of(*found)] = v;
        any = true;
    }
    if (!any) return std::nullopt;
    return g;
}

GainsPanel::GainsPanel(GainsSetup setup, std::function<void(const std::string&)> changed)
    : setup_(std::move(setup)),
      changed_(std::move(changed)),
      image_(setup_.image),
      running_(firmware_gains()) {
    if (same_file(setup_.image, setup_.default_image)) {
        known_ = true;
    } else {
        const auto beside = std::filesystem::path(setup_.image).parent_path() / "gains.txt";
        std::ifstream f(beside);
        std::stringstream text;
        text << f.rdbuf();
        if (auto g = f ? gains_from_make_text(text.str()) : std::nullopt) {
            running_ = *g;
            known_ = true;
        }
    }
    message_ = known_ ? ""
                      : "the gains of this image are not known (no gains.txt beside it): the fields show the "
                        "firmware's; a try builds what they say";
}

GainsPanel::~GainsPanel() {
    stop();
}

void GainsPanel::stop() {
    stop_build_ = 1;
    if (builder_.joinable()) builder_.join();
}

std::string GainsPanel::fields_json() {
    Json fields = Json::array();
    for (const auto& o : gain_options())
        fields.push_back({{"name", o.name},
                          {"option", o.label},
                          {"firmware", o.firmware},
                          {"min", 0},
                          {"max", rig::tune::gain_max(o)},
                          {"ticks", o.ticks}});
    return fields.dump();
}

std::string GainsPanel::state_json_locked() const {
    static const char* names[] = {"idle", "building", "failed"};
    Json running = Json::object();
    for (const auto& o : gain_options()) running[o.name] = running_[index_of(o)];
    Json j = {{"state", names[static_cast<int>(state_)]},
              {"running", running},
              {"known", known_},
              {"image", shown_path(image_)},
              {"try", tries_},
              {"message", message_}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string GainsPanel::state_json() const {
    std::lock_guard lock(mutex_);
    return state_json_locked();
}

void GainsPanel::publish_locked(std::unique_lock<std::mutex>& lock) {
    const std::string s = state_json_locked();
    lock.unlock();
    if (changed_) changed_(s);
}

GainValues GainsPanel::running_gains() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool GainsPanel::gains_known() const {
    std::lock_guard lock(mutex_);
    return known_;
}

ApiAnswer GainsPanel::try_gains(std::string_view body) {
    Json j;
    try {
        j = rig::io::parse_json<Json>(body, 2);
    } catch (const rig::io::JsonTextError& e) {
        return refusal(std::string("the body is not one flat JSON object: ") + e.what());
    }
    if (!j.is_object()) return refusal("the body must be a JSON object");

    std::unique_lock lock(mutex_);
    GainValues g = running_;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const GainOption* o = rig::tune::find_gain_option(it.key());
        const std::string field = "'" + it.key().substr(0, 40) + "'";
        if (!o) return refusal("unknown field " + field);
        if (!it.value().is_number())
            return refusal(field + " must be " + accepted_text(*o) + ", got " +
                           it.value().dump().substr(0, 40));
        const double v = it.value().get<double>();
        if (!(v >= 0 && v <= rig::tune::gain_max(*o)) || (o->ticks && v != std::round(v)))
            return refusal(field + " " + num(v) + " is out of range: give " + accepted_text(*o));
        g[index_of(*o)] = std::strtod(gain_text(*o, v).c_str(), nullptr);  // as the image is built with it
    }
    const auto lo = index_of(*rig::tune::find_gain_option("channel_min"));
    const auto hi = index_of(*rig::tune::find_gain_option("channel_max"));
    if (!(g[lo] < g[hi]))
        return refusal("'channel_min' " + num(g[lo]) + " must be below 'channel_max' " + num(g[hi]));
    if (setup_.checkout.empty())
        return error(503, "this rig cannot build images: the checkout it was built from is not found");
    if (state_ == State::Building || built_)
        return error(409, "try " + std::to_string(tries_) + " is " +
                              (built_ ? "built and the run restarts on it now" : "still building") +
                              ": wait for it, then try again");

    const unsigned number = ++tries_;
    state_ = State::Building;
    message_ = "try " + std::to_string(number) + ": building the image for " + changed_text(g) +
               " (it takes seconds; the run goes on meanwhile)";
    if (builder_.joinable()) builder_.join();  // the last build's thread, ended already
    builder_ = std::thread([this, g, number] { build(g, number); });
    Json gains = Json::object();
    for (const auto& o : gain_options()) gains[o.name] = g[index_of(o)];
    Json answer = {{"accepted", {{"try", {{"number", number}, {"gains", gains}}}}}, {"said", message_}};
    publish_locked(lock);
    return {202, answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

void GainsPanel::build(GainValues gains, unsigned number) {
    const auto options = gain_make_options(gains);
    const double started = rig::sweep::now_s();
    std::string image, failure;
    try {
        if (options.empty()) {
            image = setup_.default_image;
        } else {
            const std::string log = setup_.out + "/try-" + std::to_string(number) + "-build.log";
            int code = -1;
            rig::sweep::ProcessPool(1).run(
                {rig::sweep::variant_build_task(setup_.checkout, options, log)},
                [&](std::size_t, int c, double) { code = c; }, {}, &stop_build_);
            if (stop_build_) return;  // the tool is ending
            image = rig::sweep::variant_image_built(setup_.checkout, options, log, code);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::unique_lock lock(mutex_);
    if (failure.empty()) {
        built_ = BuiltImage{image, gains, number};
        state_ = State::Idle;
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", rig::sweep::now_s() - started);
        message_ = "try " + std::to_string(number) + ": image built in " + took + "; the run restarts on it";
    } else {
        state_ = State::Failed;
        message_ = "try " + std::to_string(number) + " failed: " + failure +
                   "; the run goes on with the image it had";
    }
    publish_locked(lock);
}

std::optional<BuiltImage> GainsPanel::take_built() {
    std::lock_guard lock(mutex_);
    auto b = std::move(built_);
    built_.reset();
    return b;
}

void GainsPanel::running(const BuiltImage& b) {
    std::unique_lock lock(mutex_);
    image_ = b.image;
    running_ = b.gains;
    known_ = true;
    message_ = "try " + std::to_string(b.try_number) + " runs: " + changed_text(b.gains) +
               ", from the same tilt; the previous run's roll is in grey";
    publish_locked(lock);
}

ApiAnswer GainsPanel::keep() {
    std::unique_lock lock(mutex_);
    if (!known_)
        return error(409,
                     "the gains of the running image are not known, so there is nothing to keep yet: try "
                     "the gains first, then keep them");
    const std::string gains_path = setup_.out + "/gains.txt", elf_path = setup_.out + "/kel.elf";
    try {
        rig::sweep::write_file_atomically(gains_path, gains_make_text(running_) + "\n");
        if (!same_file(image_, elf_path)) {
            std::filesystem::copy_file(image_, elf_path + ".part",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::rename(elf_path + ".part", elf_path);
        }
    } catch (const std::exception& e) {
        return error(500, std::string("cannot keep the gains: ") + e.what());
    }
    message_ =
        "kept " + changed_text(running_) + " in " + gains_path + " (and its image in " + elf_path + ")";
    Json answer = {{"accepted", {{"keep", {{"gains_txt", gains_path}, {"image", elf_path}}}}},
                   {"said", message_}};
    publish_locked(lock);
    return {200, answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace rig::web
