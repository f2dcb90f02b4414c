// Strict JSON reading: where a format must be exact, duplicate keys and
// trailing data are refused, and counts are whole non-negative numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

// Parses one JSON text; refuses syntax errors, trailing data and any object
// that names a key twice. The message is the parser's own or
// "duplicate key: <key>".
Result<nlohmann::json> parse_json_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);

// An unsigned integer written as one: refuses negatives, fractions and
// number forms like 1.0 or 1e3, and any non-number.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& value);

}  // namespace base
