// The gains panel against a stand-in checkout whose `make firmware` is a small Makefile: what a try
// refuses, one build at a time, the image it hands over, a failed build in words, and what keep writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/web/gains_panel.hpp"
#include "tests/support/read_text.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rig::web::GainsPanel;
using rig::web::GainsSetup;

// A scratch folder with a checkout (its Makefile given) and a run folder.
struct Checkout {
    explicit Checkout(const std::string& makefile) {
        char d[] = "/tmp/rig-gains-XXXXXX";
        root = ::mkdtemp(d);
        std::filesystem::create_directories(root + "/src");
        std::filesystem::create_directories(root + "/out");
        std::ofstream(root + "/src/Makefile") << makefile;
        std::ofstream(root + "/default.elf") << "the default image";
    }
    ~Checkout() { std::filesystem::remove_all(root); }
    GainsSetup setup(const std::string& image = "") const {
        return {root + "/src", image.empty() ? root + "/default.elf" : image, root + "/default.elf",
                root + "/out"};
    }
    std::string root;
};

// Builds in a quarter of a second an "image" named after the outer KP it was given, as the real
// Makefile names the variant's ELF on its last line.
const char* kBuilds =
    "firmware:\n"
    "\t@sleep 0.25; mkdir -p v; echo 'image for $(PID_OUTER_KP)' > v/kp$(PID_OUTER_KP).elf\n"
    "\t@echo 'firmware variant: v/kp$(PID_OUTER_KP).elf'\n";
const char* kFails = "firmware:\n\t@echo 'kel_pid.cpp:12: error: broken' >&2; exit 2\n";

// The panel's states as it announced them, in order.
struct Announced {
    std::mutex mutex;
    std::vector<json> states;
    std::function<void(const std::string&)> callback() {
        return [this](const std::string& s) {
            std::lock_guard lock(mutex);
            states.push_back(json::parse(s));
        };
    }
    json last() {
        std::lock_guard lock(mutex);
        return states.empty() ? json() : states.back();
    }
};

bool wait_for_state(Announced& a, const std::string& state) {
    for (int i = 0; i < 3000; ++i) {  // a hang guard
        if (a.last().value("state", "") == state) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(GainsPanel, RefusedTriesNameTheFieldAndItsRangeAndBuildNothing) {
    struct Case {
        const char* body;
        const char* says;
    };
    const Case cases[] = {
        {R"({"outer_kp": -1})", "'outer_kp' -1 is out of range: give a number from 0 to 1e+06"},
        {R"({"inner_kd": 2e6})", "'inner_kd' 2e+06 is out of range: give a number from 0 to 1e+06"},
        {R"({"channel_max": 3600.5})",
         "'channel_max' 3600.5 is out of range: give timer ticks, a whole number from 0 to 36000 (1800 per "
         "ms)"},
        {R"({"channel_min": 40000})", "'channel_min' 40000 is out of range: give timer ticks"},
        {R"({"channel_min": 3700})", "'channel_min' 3700 must be below 'channel_max' 3600"},
        {R"({"inner_kd": "0.2"})", "'inner_kd' must be a number from 0 to 1e+06, got \"0.2\""},
        {R"({"inner_kd": null})", "'inner_kd' must be a number from 0 to 1e+06, got null"},
        {R"({"outer_kpp": 1})", "unknown field 'outer_kpp'"},
        {R"([1, 2])", "the body must be a JSON object"},
        {R"({"outer_kp": )", "the body is not one flat JSON object"},
    };
    Checkout co(kBuilds);
    Announced announced;
    GainsPanel panel(co.setup(), announced.callback());
    for (const auto& c : cases) {
        const auto a = panel.try_gains(c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        const std::string error = json::parse(a.json).at("error");
        EXPECT_NE(error.find(c.says), std::string::npos) << c.body << ": " << error;
        EXPECT_NE(error.find("NAME among outer_kp, outer_ki"), std::string::npos) << "names what is accepted";
    }
    EXPECT_TRUE(announced.states.empty()) << "a refused try changed the panel";
    EXPECT_FALSE(std::filesystem::exists(co.root + "/src/v")) << "a refused try built something";
}

TEST(GainsPanel, OneTryBuildsAtATimeAndHandsOverItsImage) {
    Checkout co(kBuilds);
    Announced announced;
    GainsPanel panel(co.setup(), announced.callback());
    EXPECT_EQ(json::parse(panel.state_json()).at("known"), true)
        << "the default image has the firmware's gains";

    const auto first = panel.try_gains(R"({"outer_kp": 2.34567, "inner_kd": 0.2})");
    ASSERT_EQ(first.status, 202) << first.json;
    EXPECT_EQ(json::parse(first.json).at("accepted").at("try").at("gains").at("outer_kp"), 2.346)
        << "the value as the image is built with it";
    const auto second = panel.try_gains(R"({"outer_kp": 5})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(json::parse(second.json).at("error"), "try 1 is still building: wait for it, then try again");
    EXPECT_FALSE(panel.take_built()) << "handed over before it was built";

    ASSERT_TRUE(wait_for_state(announced, "idle")) << announced.last();
    EXPECT_EQ(announced.states.front().at("state"), "building");
    EXPECT_NE(announced.states.front().at("message").get<std::string>().find("outer_kp=2.346 inner_kd=0.2"),
              std::string::npos);
    // Built, not yet taken: still no second try.
    EXPECT_EQ(panel.try_gains("{}").status, 409);
    const auto built = panel.take_built();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->image, co.root + "/src/v/kp2.346.elf");
    EXPECT_EQ(rigtest::read_text(built->image), "image for 2.346\n") << "make got the options";
    EXPECT_EQ(built->try_number, 1u);
    EXPECT_FALSE(panel.take_built()) << "handed over twice";

    panel.running(*built);
    const json now = json::parse(panel.state_json());
    EXPECT_EQ(now.at("running").at("outer_kp"), 2.346);
    EXPECT_EQ(now.at("running").at("inner_kd"), 0.2);
    EXPECT_EQ(now.at("running").at("outer_ki"), 1.0) << "an option not given keeps its value";

    // keep: the make form of rig tune's gains.txt, and the image beside it.
    const auto kept = panel.keep();
    ASSERT_EQ(kept.status, 200) << kept.json;
    EXPECT_EQ(rigtest::read_text(co.root + "/out/gains.txt"),
              "PID_OUTER_KP=2.346 PID_OUTER_KI=1 PID_OUTER_KD=0.3 PID_INNER_KP=1 PID_INNER_KD=0.2 "
              "PID_INTEGRAL_LIMIT=30 PID_CHANNEL_MIN=1620 PID_CHANNEL_MAX=3600\n");
    EXPECT_EQ(rigtest::read_text(co.root + "/out/kel.elf"), "image for 2.346\n");
    // The kept pair is an image whose gains the next run knows.
    GainsPanel again(co.setup(co.root + "/out/kel.elf"), {});
    EXPECT_EQ(again.gains_known(), true);
    EXPECT_EQ(again.running_gains(), built->gains);
}

TEST(GainsPanel, AFailedBuildIsSaidAndTheNextTryIsTaken) {
    Checkout co(kFails);
    Announced announced;
    GainsPanel panel(co.setup(), announced.callback());
    ASSERT_EQ(panel.try_gains(R"({"outer_kp": 4})").status, 202);
    ASSERT_TRUE(wait_for_state(announced, "failed")) << announced.last();
    const std::string message = announced.last().at("message");
    EXPECT_NE(message.find("try 1 failed: building the image for PID_OUTER_KP=4 failed (exit 2; see " +
                           co.root + "/out/try-1-build.log)"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("the run goes on with the image it had"), std::string::npos);
    EXPECT_NE(rigtest::read_text(co.root + "/out/try-1-build.log").find("error: broken"), std::string::npos);
    EXPECT_FALSE(panel.take_built());
    EXPECT_EQ(panel.try_gains(R"({"outer_kp": 4})").status, 202) << "a failed try blocks the next";
}

TEST(GainsPanel, TheRunningImagesGainsComeFromItsGainsTxtOrAreSaidUnknown) {
    Checkout co(kBuilds);
    std::filesystem::create_directories(co.root + "/tuned");
    std::ofstream(co.root + "/tuned/kel.elf") << "tuned";
    std::ofstream(co.root + "/tuned/gains.txt")
        << "PID_OUTER_KP=2 PID_INNER_KD=0.15\n";  // as rig tune writes
    GainsPanel tuned(co.setup(co.root + "/tuned/kel.elf"), {});
    EXPECT_TRUE(tuned.gains_known());
    EXPECT_EQ(tuned.running_gains(), (rig::web::GainValues{2, 1, 0.3, 1, 0.15, 30, 1620, 3600}));

    std::ofstream(co.root + "/other.elf") << "no gains beside it";
    GainsPanel other(co.setup(co.root + "/other.elf"), {});
    EXPECT_FALSE(other.gains_known());
    EXPECT_NE(json::parse(other.state_json()).at("message").get<std::string>().find("not known"),
              std::string::npos);
    const auto keep = other.keep();
    EXPECT_EQ(keep.status, 409) << "kept gains the image may not have";
    EXPECT_FALSE(std::filesystem::exists(co.root + "/out/gains.txt"));

    // A gains.txt with a word that is not an option is not taken.
    for (const char* text :
         {"PID_OUTER_KP=2 PID_BOGUS=1", "PID_OUTER_KP=two", "PID_OUTER_KP=", "", "OUTER_KP=2"})
        EXPECT_FALSE(rig::web::gains_from_make_text(text)) << text;
}

}  // namespace
