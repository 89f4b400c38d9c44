// The scenario file: what it accepts, in what order its events come out, and that every refusal names
// the event, the field and what is accepted.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/rig/rig_params.hpp"
#include "sim/session/event_schema.hpp"
#include "sim/session/scenario.hpp"

namespace {

using sim::Scenario;
using sim::ScenarioError;
using sim::ScenarioEvent;
using Kind = sim::ScenarioEvent::Kind;

Scenario one(const std::string& event) {
    return Scenario::from_json_text(R"({"events": [)" + event + "]}");
}

TEST(Scenario, EveryEventTypeReadsItsFields) {
    const Scenario s = Scenario::from_json_text(R"({
      "description": "all of them",
      "events": [
        {"at_s": 1, "type": "impulse", "impulse_nms": -0.25},
        {"at_s": 2, "type": "step_torque", "torque_nm": 0.5},
        {"at_s": 3, "type": "thrust_scale", "motor": "ch4", "scale": 0.6},
        {"at_s": 4, "type": "esc_signal", "motor": "ch2", "lost": true},
        {"at_s": 5, "type": "sensor_fault", "fault": "stuck_ff"},
        {"at_s": 6, "type": "sensor_noise", "gyro_dps": 0.5},
        {"at_s": 7, "type": "poll_rate", "hz": 50},
        {"at_s": 8, "type": "poll_rate", "hz": "max"},
        {"at_s": 9, "type": "set_tilt", "tilt_deg": -20}
      ]})");
    EXPECT_EQ(s.description, "all of them");
    ASSERT_EQ(s.events.size(), 9u);
    const std::vector<std::string> labels = {
        "impulse -0.25 Nms",   "step_torque 0.5 Nm",    "thrust_scale ch4 x0.6",
        "esc_signal ch2 lost", "sensor_fault stuck_ff", "sensor_noise gyro 0.5 dps",
        "poll_rate 50 Hz",     "poll_rate max",         "set_tilt -20 deg"};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(s.events[i].label(), labels[i]);
        EXPECT_EQ(s.events[i].at_s, double(i + 1));
    }
    EXPECT_EQ(s.events[2].motor, 1);
    EXPECT_EQ(s.events[2].value, 0.6);
    EXPECT_TRUE(s.events[3].lost);
    EXPECT_EQ(s.events[4].fault, sim::SensorFault::StuckFF);
    EXPECT_EQ(*s.events[5].gyro_noise_dps, 0.5);
    EXPECT_FALSE(s.events[5].accel_noise_g);
    EXPECT_EQ(s.events[6].value, 50.0);
    EXPECT_EQ(s.events[7].value, 0.0);
}

// A field renamed to its one name across the API and the files is still read under its earlier name.
TEST(Scenario, FieldsAreReadUnderTheirEarlierNames) {
    struct Case {
        const char* event;
        double value;
    };
    for (const Case c : {Case{R"({"at_s": 1, "type": "impulse", "nms": -0.25})", -0.25},
                         Case{R"({"at_s": 1, "type": "impulse", "torque_nms": 0.5})", 0.5},
                         Case{R"({"at_s": 1, "type": "step_torque", "nm": 0.49})", 0.49},
                         Case{R"({"at_s": 1, "type": "set_tilt", "deg": -20})", -20}}) {
        const Scenario s = one(c.event);
        ASSERT_EQ(s.events.size(), 1u) << c.event;
        EXPECT_EQ(s.events[0].value, c.value) << c.event;
    }
}

TEST(Scenario, EventsComeOutInTimeOrderKeepingFileOrderAmongEqualTimes) {
    const Scenario s = Scenario::from_json_text(R"({"events": [
        {"at_s": 12, "type": "thrust_scale", "motor": "ch4", "scale": 0.6},
        {"at_s": 8, "type": "impulse", "nms": 0.2},
        {"at_s": 12, "type": "impulse", "nms": 0.1},
        {"at_s": 0, "type": "sensor_fault", "fault": "none"}]})");
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].kind, Kind::SensorFault);
    EXPECT_EQ(s.events[1].kind, Kind::Impulse);
    EXPECT_EQ(s.events[2].kind, Kind::ThrustScale);
    EXPECT_EQ(s.events[3].label(), "impulse 0.1 Nms");
    EXPECT_TRUE(Scenario::from_json_text(R"({"events": []})").events.empty());
}

struct Refusal {
    const char* json;
    std::vector<const char*> says;  // each must appear in the message
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.json; }
};
class ScenarioRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ScenarioRefusal, NamesWhatWasWrongAndWhatIsAccepted) {
    try {
        Scenario::from_json_text(GetParam().json);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        for (const char* s : GetParam().says)
            EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioRefusal,
    ::testing::Values(
        Refusal{"[1, 2]", {"expected a JSON object"}}, Refusal{"{\"events\": [", {"not valid JSON"}},
        Refusal{"{}", {"\"events\" is missing"}}, Refusal{R"({"events": {}})", {"must be an array"}},
        Refusal{R"({"evnets": []})", {"\"evnets\" is unknown", "description", "events"}},
        Refusal{R"({"description": 3, "events": []})", {"description", "must be a string"}},
        Refusal{R"({"events": [[[[[[[[[[1]]]]]]]]]]})", {"nested deeper"}},
        Refusal{R"({"events": [3]})", {"scenario event 1", "must be an object"}},
        Refusal{R"({"events": [{"at_s": 1}]})", {"\"type\" is missing", "impulse", "set_tilt"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "poke"}]})",
                {"\"poke\"", "must be one of", "thrust_scale"}},
        Refusal{R"({"events": [{"type": "impulse", "nms": 1}]})", {"missing field \"at_s\"", "[0, 3600]"}},
        Refusal{R"({"events": [{"at_s": -1, "type": "impulse", "nms": 1}]})", {"\"at_s\" = -1", "[0, 3600]"}},
        Refusal{R"({"events": [{"at_s": "8", "type": "impulse", "nms": 1}]})",
                {"\"at_s\" = \"8\"", "a number"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse"}]})",
                {"missing field \"impulse_nms\"", "[-10, 10] N·m·s, not 0"}},
        // A wrong name is unknown, not a missing field, and the message says which is taken.
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse", "torque": 0.5}]})",
                {"unknown field \"torque\"", "\"impulse_nms\" (a number in [-10, 10] N·m·s, not 0)"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse", "impulse_nms": 0}]})",
                {"\"impulse_nms\" = 0", "not 0"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse", "impulse_nms": 1, "nms": 1}]})",
                {"unknown field \"nms\""}},
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse", "nms": 11}]})", {"\"nms\" = 11", "[-10, 10]"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "impulse", "nm": 1, "nms": 1}]})",
                {"unknown field \"nm\"", "impulse_nms"}},
        Refusal{
            R"({"events": [{"at_s": 1, "type": "impulse", "nms": 1}, {"at_s": 2, "type": "impulse", "nms": 1, "x": 0}]})",
            {"scenario event 2", "\"x\""}},
        Refusal{R"({"events": [{"at_s": 1, "type": "thrust_scale", "motor": "ch3", "scale": 1}]})",
                {"\"motor\" = \"ch3\"", "\"ch2\"", "\"ch4\""}},
        Refusal{R"({"events": [{"at_s": 1, "type": "thrust_scale", "motor": "ch4", "scale": 2.5}]})",
                {"\"scale\" = 2.5", "[0, 2]"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "esc_signal", "motor": "ch4", "lost": 1}]})",
                {"\"lost\" = 1", "true or false"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "sensor_fault", "fault": "broken"}]})",
                {"\"broken\"", "absent", "nack", "stuck_ff", "sda_low"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "sensor_noise"}]})", {"gyro_dps", "accel_g"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "poll_rate", "hz": 0}]})", {"\"hz\" = 0", "(0, 1000]"}},
        Refusal{R"({"events": [{"at_s": 1, "type": "poll_rate", "hz": "fast"}]})", {"\"fast\"", "\"max\""}},
        Refusal{R"({"events": [{"at_s": 1, "type": "set_tilt", "deg": 95}]})",
                {"\"deg\" = 95", "[-90, 90]"}}));

TEST(Scenario, CheckedAgainstTheRunsDurationAndTheRigsStops) {
    const sim::RigParams rig;  // stops at ±45°
    const Scenario late = one(R"({"at_s": 25, "type": "impulse", "nms": 0.2})");
    EXPECT_NO_THROW(late.check_against(25, rig));
    EXPECT_THROW(
        {
            try {
                late.check_against(20, rig);
            } catch (const ScenarioError& e) {
                EXPECT_NE(std::string(e.what()).find("after the run's end at 20 s"), std::string::npos)
                    << e.what();
                throw;
            }
        },
        ScenarioError);
    EXPECT_THROW(one(R"({"at_s": 1, "type": "set_tilt", "deg": 50})").check_against(20, rig), ScenarioError);
    EXPECT_NO_THROW(one(R"({"at_s": 1, "type": "set_tilt", "deg": 44})").check_against(20, rig));
}

TEST(Scenario, FileReadingRefusesWhatIsNotAScenarioFile) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "scenario_files";
    std::filesystem::create_directories(dir);
    auto message = [](const std::string& path) {
        try {
            Scenario::from_json_file(path);
        } catch (const ScenarioError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_NE(message((dir / "none.json").string()).find("no such file"), std::string::npos);
    EXPECT_NE(message(dir.string()).find("is a directory"), std::string::npos);
    EXPECT_NE(message("/dev/zero").find("is a device, not a file"), std::string::npos);
    {
        std::ofstream big(dir / "big.json");
        big << std::string(Scenario::kMaxFileBytes + 1, ' ');
    }
    EXPECT_NE(message((dir / "big.json").string()).find("at most 256 KB"), std::string::npos);
    {
        std::ofstream bad(dir / "bad.json");
        bad << R"({"events": [{"at_s": 1, "type": "impulse", "nms": 20}]})";
    }
    const std::string m = message((dir / "bad.json").string());
    EXPECT_NE(m.find("bad.json"), std::string::npos) << m;
    EXPECT_NE(m.find("\"nms\" = 20"), std::string::npos) << m;
    {
        // A good scenario with a NUL and garbage after it: the parser alone would stop at the NUL.
        std::ofstream tail(dir / "tail.json", std::ios::binary);
        tail << R"({"events": []})" << '\0' << "\x7f\x45LF garbage";
    }
    const std::string t = message((dir / "tail.json").string());
    EXPECT_NE(t.find("tail.json"), std::string::npos) << t;
    EXPECT_NE(t.find("not valid JSON: a NUL byte at offset 14"), std::string::npos) << t;
    std::filesystem::remove_all(dir);
}

TEST(Scenario, ShippedExamplesLoad) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SCENARIO_DIR)) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_NO_THROW(Scenario::from_json_file(entry.path().string()).check_against(20, sim::RigParams{}))
            << entry.path();
        ++n;
    }
    EXPECT_GE(n, 2u);
}

// Every kind of the schema, read with its fields at their bounds and just past them: the reader takes
// what the table says and refuses the rest with the table's range, so the two cannot drift apart.
TEST(EventSchema, TheReaderTakesEachFieldsRangeAndNoMore) {
    for (const sim::EventKind& k : sim::event_kinds()) {
        // A valid object from the examples; `with` overrides one field's JSON text.
        const auto event = [&](const char* field, const std::string& value) {
            nlohmann::json j = {{"at_s", 1}, {"type", k.name}};
            for (const sim::EventField& f : k.fields) {
                using T = sim::EventField::Type;
                if (f.type == T::Number || f.type == T::Rate) {
                    if (std::isfinite(f.example)) j[f.name] = f.example;
                } else if (f.type == T::Flag) {
                    j[f.name] = f.example != 0;
                } else {
                    j[f.name] = f.choices[static_cast<std::size_t>(f.example)].text;
                }
            }
            if (field) j[field] = nlohmann::json::parse(value);
            return R"({"events": [)" + j.dump() + "]}";
        };
        const Scenario plain = Scenario::from_json_text(event(nullptr, ""));
        ASSERT_EQ(plain.events.size(), 1u) << k.name;
        EXPECT_EQ(plain.events[0].kind, k.kind);
        EXPECT_EQ(plain.events[0].label().rfind(k.name, 0), 0u) << plain.events[0].label();
        for (const sim::EventField& f : k.fields) {
            if (f.type != sim::EventField::Type::Number && f.type != sim::EventField::Type::Rate) continue;
            const auto text = [](double v) {
                std::ostringstream o;
                o.precision(17);
                o << v;
                return o.str();
            };
            const double step = (f.hi - f.lo) * 1e-6;
            if (!f.lo_open) {
                EXPECT_NO_THROW(Scenario::from_json_text(event(f.name, text(f.lo)))) << f.name;
            }
            EXPECT_NO_THROW(Scenario::from_json_text(event(f.name, text(f.hi)))) << f.name;
            for (double out : {f.lo_open ? f.lo : f.lo - step, f.hi + step}) {
                try {
                    Scenario::from_json_text(event(f.name, text(out)));
                    ADD_FAILURE() << k.name << "." << f.name << " = " << out << " accepted";
                } catch (const ScenarioError& e) {
                    const std::string a = f.accepted(), range = a.substr(a.find_first_of("[("));
                    EXPECT_NE(std::string(e.what()).find(range.substr(0, range.find(']') + 1)),
                              std::string::npos)
                        << e.what();
                }
            }
        }
    }
}

TEST(EventSchema, ServedAsJsonWithEveryKindAndItsRanges) {
    const auto j = nlohmann::json::parse(sim::event_schema_json());
    ASSERT_EQ(j.at("kinds").size(), sim::event_kinds().size());
    const auto& scale = j.at("kinds").at(2);
    EXPECT_EQ(scale.at("name"), "thrust_scale");
    EXPECT_EQ(scale.at("fields").at(0).at("choices").at(1).at("text"), "ch4");
    EXPECT_EQ(scale.at("fields").at(1).at("max"), 2.0);
    EXPECT_EQ(j.at("at_s").at("max"), 3600.0);
    // A field with no sensible first value says so, rather than sending NaN, which is not JSON.
    EXPECT_TRUE(j.at("kinds").at(5).at("fields").at(1).at("example").is_null());
}

// The README's table of event types is the schema's: regenerate it with the text this test prints.
TEST(EventSchema, TheScenarioReadmeShowsTheSchemasTableAndDepth) {
    std::ifstream f(std::string(SCENARIO_DIR) + "/README.md");
    std::stringstream readme;
    readme << f.rdbuf();
    const std::string table = sim::event_schema_markdown();
    EXPECT_NE(readme.str().find(table), std::string::npos) << "sim/scenarios/README.md's table should be:\n"
                                                           << table;
    const std::string depth = "nested at most " + std::to_string(sim::kScenarioMaxDepth) + " levels";
    EXPECT_NE(readme.str().find(depth), std::string::npos) << "the README should say: " << depth;
    // And the reader's message for a deeper one says the same figure.
    std::string deep = R"({"events": [)";
    for (unsigned i = 0; i < 16; ++i) deep += "[";
    try {
        Scenario::from_json_text(deep);
        ADD_FAILURE() << "a 16-deep scenario accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than " + std::to_string(sim::kScenarioMaxDepth) +
                                             " levels"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
