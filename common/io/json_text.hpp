#pragma once
// JSON text a user wrote (a rig file, a scenario, a sweep plan), parsed with a limit on how deep arrays
// and objects nest, so that neither the parser's result nor the code walking it grows without bound
// on a hostile or broken file.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/io/input_file.hpp"

namespace rig::io {

// Why the text was refused; what() is the reason without the file's name or kind, e.g.
// "nested deeper than 8 levels" or "not valid JSON: [json.exception.parse_error.101] ...".
class JsonTextError : public std::runtime_error {
  public:
    enum class Reason { TooDeep, NotJson, DuplicateKey };
    JsonTextError(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
    Reason reason() const { return reason_; }

  private:
    Reason reason_;
};

// The parsed text; throws JsonTextError on a syntax error, a number past a double, a key given twice
// in one object (naming the key), or arrays and objects nested more than max_depth deep (brackets inside
// strings do not count; a document's outer object is one level). The depth is checked as the parser opens
// each array or object, so a deep input is refused before it is read to its end.
template <class Json = nlohmann::json>
Json parse_json(std::string_view text, unsigned max_depth);

extern template nlohmann::json parse_json<nlohmann::json>(std::string_view, unsigned);
extern template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, unsigned);

// A JSON file a user named: its text read with read_text_file's limit and handed to from_text, which
// throws Error for what it refuses. Either refusal is thrown again as Error("<where>: <reason>"), with
// `where` naming the file; a reason that starts with own_prefix (from_text's own name for the input)
// loses it.
template <class Error, class FromText>
auto read_json_file(const std::string& path, std::size_t max_bytes, std::string_view kind,
                    const std::string& where, FromText&& from_text, std::string_view own_prefix = {}) {
    std::string text;
    try {
        text = read_text_file(path, max_bytes, kind);
    } catch (const InputFileError& e) {
        throw Error(where + ": " + e.what());
    }
    try {
        return from_text(std::string_view(text));
    } catch (const Error& e) {
        std::string_view reason = e.what();
        if (reason.starts_with(own_prefix)) reason.remove_prefix(own_prefix.size());
        throw Error(where + ": " + std::string(reason));
    }
}

}  // namespace rig::io
