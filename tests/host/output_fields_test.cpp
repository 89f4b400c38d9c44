// Every column and key the outputs write is in the one table of fields, under the name the table gives
// it (or, written beside it, its earlier name), and every field the table places in an output is
// written there; docs/fields.md shows the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fields/fields.hpp"
#include "host/cli/monitor.hpp"
#include "host/report/run_report.hpp"
#include "host/web/events.hpp"

namespace {

namespace f = rig::fields;

std::vector<std::string> split(const std::string& header) {
    std::vector<std::string> names;
    std::stringstream in(header);
    for (std::string n; std::getline(in, n, ',');) names.push_back(n);
    if (!header.empty() && header.back() == ',') names.emplace_back();  // an empty last cell
    return names;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The names an output writes, checked against the table for the output `where`: each is a field of
// that output or the earlier name of one it also writes under its name; and every field of the output
// whose presence `optional` does not excuse is written.
void expect_in_table(const std::vector<std::string>& written, std::uint32_t where, const std::string& what,
                     const std::set<std::string>& optional = {}) {
    std::set<std::string> current;
    for (const auto& n : written) {
        const f::Field* field = f::named(n);
        ASSERT_TRUE(field) << what << " writes " << n << ", which the table of fields lacks";
        EXPECT_TRUE(field->in(where)) << what << " writes " << n << ", which the table places elsewhere";
        if (n == field->name) current.insert(n);
    }
    for (const auto& n : written) {
        const f::Field* field = f::named(n);
        if (field && n != field->name) {
            EXPECT_TRUE(current.contains(field->name))
                << what << " writes the earlier name " << n << " without the current one, " << field->name;
        }
    }
    for (const f::Field& field : f::all())
        if (field.in(where) && !optional.contains(field.name)) {
            EXPECT_TRUE(current.contains(field.name)) << what << " lacks " << field.name;
        }
}

std::vector<std::string> keys(const std::string& json_text) {
    std::vector<std::string> k;
    const auto j = nlohmann::json::parse(json_text);
    for (const auto& [key, value] : j.items()) k.push_back(key);
    return k;
}

TEST(OutputFields, EachNameIsOneFieldsAndEachEarlierNameTooAndInputsHaveARange) {
    std::set<std::string> names;
    for (const f::Field& field : f::all()) {
        EXPECT_TRUE(names.insert(field.name).second) << field.name << " twice";
        for (const char* old : {field.old_name, field.old_name2})
            if (*old) {
                EXPECT_TRUE(names.insert(old).second) << old << " names two fields";
            }
        if (field.in(f::kInput)) {
            EXPECT_LT(field.lo, field.hi) << field.name;
        }
    }
    // The poke: one name, unit and range; the earlier names of the API and of the files still lead to it.
    EXPECT_EQ(f::named("torque_nms"), f::named("nms"));
    EXPECT_STREQ(f::named("nms")->name, "impulse_nms");
    EXPECT_EQ(f::kImpulse.accepted(), "a number in [-10, 10] N·m·s, not 0");
    for (const auto& [v, ok] : std::vector<std::pair<double, bool>>{
             {-10, true}, {10, true}, {0.3, true}, {0, false}, {10.5, false}, {-11, false}})
        EXPECT_EQ(f::kImpulse.accepts(v), ok) << v;
    EXPECT_THROW(f::csv_header(std::vector<const char*>{"time_s", "roll_deg"}), std::logic_error)
        << "an earlier name only beside its field's current name";
    EXPECT_THROW(f::csv_header(std::vector<const char*>{"t_s", "roll"}), std::logic_error);
    EXPECT_EQ(f::csv_header(std::vector<const char*>{"t_s", "time_s", "event"}), "t_s,time_s,event");
}

TEST(OutputFields, EveryCsvHeaderIsInTheTable) {
    const auto dir = std::filesystem::temp_directory_path() / ("rig_fields_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "telemetry.csv").string();
    {
        rig::report::TelemetryCsvWriter w(path);
        sim::TelemetryRow row;
        row.time_s = 1.5;
        row.event = "esc ch2 armed";
        w.add(row);
        w.commit();
    }
    std::ifstream in(path);
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    std::filesystem::remove_all(dir);
    expect_in_table(split(header), f::kTelemetryCsv, "telemetry.csv");
    // The copy under the earlier name is the last column, with the same value as t_s.
    const auto cells = split(row);
    ASSERT_EQ(cells.size(), split(header).size()) << row;
    EXPECT_EQ(split(header)[10], "time_s");
    EXPECT_EQ(cells.front(), cells[10]) << row;
    EXPECT_EQ(cells.back(), "esc ch2 armed") << "the event column stays the last";

    expect_in_table(split(rig::cli::kMonitorCsvHeader), f::kMonitorCsv, "the monitor CSV");
    EXPECT_EQ(split(rig::cli::kMonitorCsvHeader).back(), "event");
    // The session CSV of a real rig has no truth and no event column; the simulation's has both.
    expect_in_table(split(first_line(rig::web::csv_header(true))), f::kSessionCsv, "/session.csv");
    expect_in_table(split(first_line(rig::web::csv_header(false))), f::kSessionCsv, "/session.csv, monitor",
                    {"true_roll_deg", "true_rate_dps", "thrust_ch2_n", "thrust_ch4_n", "event"});

    rig::web::Sample s;
    s.truth = rig::web::Truth{1.25, -3.5, 0.5, 0.75};
    const auto cols = split(first_line(rig::web::csv_header(true)));
    const auto vals = split(first_line(rig::web::csv_row(s, true)));
    ASSERT_EQ(vals.size(), cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] == "roll_true_deg" || cols[i] == "true_roll_deg") {
            EXPECT_EQ(std::stod(vals[i]), 1.25);
        }
        if (cols[i] == "rate_true_dps" || cols[i] == "true_rate_dps") {
            EXPECT_EQ(std::stod(vals[i]), -3.5);
        }
    }
}

TEST(OutputFields, EveryStreamFieldIsInTheTable) {
    rig::web::Sample s;
    s.ch2_ticks = 1620;
    s.truth = rig::web::Truth{1.25, -3.5, 0.5, 0.75};
    s.event = "poke +0.3 N·m·s";
    const std::string line = rig::web::sample_json(s);
    expect_in_table(keys(line), f::kStream, "a stream line");
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("roll_true_deg"), j.at("true_roll_deg")) << "the earlier name carries the same value";
    EXPECT_EQ(j.at("true_roll_deg"), 1.25);

    rig::web::Status st;
    st.detail = "the board has booted";
    st.esc =
        std::array<rig::web::EscView, 2>{rig::web::EscView{"armed", 0}, rig::web::EscView{"arming", 1.5}};
    expect_in_table(keys(rig::web::status_json(st)), f::kStatus, "a status event");
}

TEST(OutputFields, TheSummaryLineIsInTheTable) {
    std::vector<std::string> written;
    std::stringstream in(rig::report::summary_line(sim::ClosedLoopSummary{}, "disk full"));
    std::string word;
    in >> word;
    ASSERT_EQ(word, "summary:");
    while (in >> word && word.find('=') != std::string::npos)
        written.push_back(word.substr(0, word.find('=')));
    expect_in_table(written, f::kSimSummary, "rig sim's summary");
}

// docs/fields.md shows the table; regenerate it with the text this test prints.
TEST(OutputFields, TheDocsPageShowsTheTable) {
    std::ifstream page(std::string(DOCS_DIR) + "/fields.md");
    std::stringstream text;
    text << page.rdbuf();
    const std::string table = f::fields_markdown();
    EXPECT_NE(text.str().find(table), std::string::npos) << "docs/fields.md's table should be:\n" << table;
}

}  // namespace
