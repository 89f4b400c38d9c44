#include "common/io/json_text.hpp"

#include <nlohmann/json.hpp>

namespace rig::io {

template <class Json>
Json parse_json(std::string_view text, unsigned max_depth) {
    // depth is the number of arrays and objects around the event's place: an opening one is one more.
    const auto limit_depth = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && static_cast<unsigned>(depth) >= max_depth)
            throw JsonTextError(
                JsonTextError::Reason::TooDeep,
                "nested deeper than " + std::to_string(max_depth) + (max_depth == 1 ? " level" : " levels"));
        return true;
    };
    // The parser takes a NUL byte for the end of the input, so "{...}" followed by a NUL and anything
    // at all would pass as that object: JSON text holds no NUL, refuse it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw JsonTextError(JsonTextError::Reason::NotJson,
                            "not valid JSON: a NUL byte at offset " + std::to_string(nul) +
                                " (JSON text holds none; is something else appended to it?)");
    try {
        return Json::parse(text, limit_depth);
    } catch (const typename Json::exception& e) {  // a syntax error, or a number past a double
        throw JsonTextError(JsonTextError::Reason::NotJson, std::string("not valid JSON: ") + e.what());
    }
}

template nlohmann::json parse_json<nlohmann::json>(std::string_view, unsigned);
template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, unsigned);

}  // namespace rig::io
