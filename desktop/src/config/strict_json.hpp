// Strict reading and exact writing of the JSON that the configuration files hold.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnel_app::strict_json {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t MAX_DEPTH = 64;

// One JSON value followed by nothing but JSON white space. Refused (nothing answered): a byte-order
// mark, invalid UTF-8, a NUL byte anywhere, comments, a key given twice in one object, anything
// after the value, nesting deeper than MAX_DEPTH.
std::optional<nlohmann::json> parse(std::string_view text);

// A JSON string literal: quotation mark and backslash escaped, \b \t \n \f \r, other control
// characters as \u00xx, everything else unchanged.
std::string quote(std::string_view text);

// The decoder's name for a value's JSON kind, as refusal texts use it.
std::string kind_name(const nlohmann::json& v);

}  // namespace varnel_app::strict_json
