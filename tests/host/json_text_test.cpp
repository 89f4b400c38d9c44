// JSON text is parsed with a bound on how deep arrays and objects nest, and every refusal is one error
// type that says whether the text was too deep or not JSON.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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
        const char* kind = e.reason() == Reason::TooDeep        ? "deep: "
                           : e.reason() == Reason::DuplicateKey ? "dup: "
                                                                : "bad: ";
        return kind + std::string(e.what());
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
        {std::string(R"({"a": 1})") + '\0' + "garbage", 4, "bad: not valid JSON: a NUL byte at offset 8"},
        {std::string(R"({"a": "x)") + '\0' + R"("})", 4, "bad: not valid JSON: a NUL byte at offset 8"},
        {R"({"a": 1, "a": 2})", 4, "dup: the key \"a\" appears twice in one object"},
        {R"({"a": {"b": 1, "b": 1}})", 4, "dup: the key \"b\" appears twice"},
        {R"({"a": [{"b": 1}, {"b": 2}], "b": {"b": 3}})", 4, "ok"},  // one key in each of several objects
        {R"({"a": {"x": 1}, "b": 2, "a": 3})", 4, "dup: the key \"a\""},  // after a closed inner object
        {R"({"\u0061": 1, "a": 2})", 4, "dup: the key \"a\""},            // the same key, spelt otherwise
        {R"([{"k": 1}, {"k": 1}])", 4, "ok"},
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

// A file's refusals, its own or the parser's, come back as the caller's error naming the file.
TEST(JsonText, FileRefusalsNameTheFileOnce) {
    struct ToyError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const auto path = std::filesystem::temp_directory_path() / ("json_text_" + std::to_string(::getpid()));
    std::ofstream(path) << R"({"n": 3})";
    const auto read = [&](const std::string& file, auto from_text) {
        try {
            return std::to_string(rig::io::read_json_file<ToyError>(
                file, 1024, "a toy file", "toy \"" + file + "\"", from_text, "toy: "));
        } catch (const ToyError& e) {
            return std::string(e.what());
        }
    };
    const auto number = [](std::string_view t) { return rig::io::parse_json(t, 1)["n"].get<int>(); };
    EXPECT_EQ(read(path.string(), number), "3");
    EXPECT_EQ(read(path.string() + ".missing", number),
              "toy \"" + path.string() + ".missing\": no such file");
    EXPECT_EQ(read(path.string(), [](std::string_view) -> int { throw ToyError("toy: \"n\" is too small"); }),
              "toy \"" + path.string() + "\": \"n\" is too small");
    EXPECT_EQ(read(path.string(), [](std::string_view) -> int { throw ToyError("rig parameters: bad"); }),
              "toy \"" + path.string() + "\": rig parameters: bad");
    std::filesystem::remove(path);
}

}  // namespace
