// JSON text is parsed with a bound on how deep arrays and objects nest, and every refusal is one error
// type that says whether the text was too deep or not JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/io/json_text.hpp"

namespace {

using rig::io::JsonTextError;
using Reason = JsonTextError::Reason;

// What parse_json made of the text: "ok", or the reason and message of its refusal.
std::string outcome(const std::string& text, unsigned max_depth) {
    try {
        rig::io::parse_json(text, max_depth);
        return "ok";
    } catch (const JsonTextError& e) {
        return std::string(e.reason() == Reason::TooDeep ? "deep: " : "bad: ") + e.what();
    }
}

TEST(JsonText, RefusesTextNestedPastTheLimitOrNotJson) {
    struct Case {
        std::string text;
        unsigned max_depth;
        std::string outcome;  // a prefix of it, for parser messages
    } cases[] = {
        {R"({"a": [1, {"b": 2}]})", 3, "ok"},
        {R"({"a": [1, {"b": [2]}]})", 3, "deep: nested deeper than 3 levels"},
        {R"({"a": [1, {"b": []}]})", 3, "deep: nested deeper than 3 levels"},  // empty ones count too
        {R"({"a": 1})", 1, "ok"},
        {R"({"a": {}})", 1, "deep: nested deeper than 1 level"},
        {R"({"a": "[[[[[[\"[[[["})", 1, "ok"},  // brackets inside a string are text
        {std::string(1000000, '['), 16, "deep: nested deeper than 16 levels"},  // before the missing ends
        {R"({"a": )", 4, "bad: not valid JSON: [json.exception.parse_error.101]"},
        {R"({"a": 1e400})", 4, "bad: not valid JSON: [json.exception.out_of_range.406]"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.text, c.max_depth);
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.text.substr(0, 40) << " -> " << got;
    }
}

TEST(JsonText, OrderedJsonKeepsTheTextsOrder) {
    const auto j = rig::io::parse_json<nlohmann::ordered_json>(R"({"z": 1, "a": 2})", 1);
    EXPECT_EQ(j.begin().key(), "z");
    EXPECT_EQ(rig::io::parse_json(R"({"z": 1, "a": 2})", 1).begin().key(), "a");
}

}  // namespace
