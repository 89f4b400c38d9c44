#include "common/io/json_text.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace rig::io {

template <class Json>
Json parse_json(std::string_view text, unsigned max_depth) {
    // The keys seen so far in each array or object that is open (arrays have none), innermost last.
    std::vector<std::set<std::string>> open;
    // depth is the number of arrays and objects around the event's place: an opening one is one more.
    const auto check = [max_depth, &open](int depth, typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        const bool opens = event == E::object_start || event == E::array_start;
        if (opens && static_cast<unsigned>(depth) >= max_depth)
            throw JsonTextError(
                JsonTextError::Reason::TooDeep,
                "nested deeper than " + std::to_string(max_depth) + (max_depth == 1 ? " level" : " levels"));
        if (opens) open.emplace_back();
        if ((event == E::object_end || event == E::array_end) && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty() &&
            !open.back().insert(parsed.template get<std::string>()).second) {
            std::string key = parsed.template get<std::string>();
            if (key.size() > 60) key = key.substr(0, 60) + "...";
            throw JsonTextError(JsonTextError::Reason::DuplicateKey,
                                "the key \"" + key + "\" appears twice in one object (give each key once)");
        }
        return true;
    };
    // The parser takes a NUL byte for the end of the input, so "{...}" followed by a NUL and anything
    // at all would pass as that object: JSON text holds no NUL, refuse it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw JsonTextError(JsonTextError::Reason::NotJson,
                            "not valid JSON: a NUL byte at offset " + std::to_string(nul) +
                                " (JSON text holds none; is something else appended to it?)");
    try {
        return Json::parse(text, check);
    } catch (const typename Json::exception& e) {  // a syntax error, or a number past a double
        throw JsonTextError(JsonTextError::Reason::NotJson, std::string("not valid JSON: ") + e.what());
    }
}

template nlohmann::json parse_json<nlohmann::json>(std::string_view, unsigned);
template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, unsigned);

}  // namespace rig::io
