// Strict JSON reading: where a format must be exact, duplicate keys and
// trailing data are refused, and counts are whole non-negative numbers.
//
// JSON never holds a raw NUL byte, and nlohmann reads one as the end of the
// text, so `{"a":1}\0junk` would pass as `{"a":1}`. Every reader of JSON
// from outside refuses a text with a NUL in it: the readers here do, and so
// does json_depth_within, which most readers that parse for themselves ask
// first; the others ask holds_nul.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

// JSON from outside is never nested deeper than this: copying, comparing and
// writing a value recurse once per level, and a page must not be able to
// exhaust a thread's stack with a small body.
inline constexpr std::size_t max_json_depth = 512;

// True when `text` holds a NUL byte, which no JSON text does.
bool holds_nul(std::string_view text);

// True when no array or object in `text` is nested deeper than `max_depth`
// and the text holds no NUL byte. Reads the text once, without recursion;
// syntax is not checked otherwise.
bool json_depth_within(std::string_view text, std::size_t max_depth = max_json_depth);

// "JSON nested more than 512 levels deep is not accepted"
std::string json_too_deep_message();

// Parses one JSON text; refuses syntax errors, trailing data, nesting past
// max_json_depth and any object that names a key twice. The message is the
// parser's own, "invalid JSON" for a NUL byte, or "duplicate key: <key>".
Result<nlohmann::json> parse_json_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// An unsigned integer written as one: refuses negatives, fractions and
// number forms like 1.0 or 1e3, and any non-number.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& value);

}  // namespace base
