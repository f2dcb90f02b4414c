/*
 * Looks up command arguments and turns them into C++ values with rejection text. Args::find
 * locates a key in the call's JSON payload, and each Decoder specialisation checks the JSON kind,
 * converts the value or fills `reason`. Args::get and Args::optional pass `reason` to
 * Args::invalid, which turns it into the framework's invalid-argument rejection for the command
 * and key. type_name describes the offending value inside those reasons.
 */
#include "app/args.hpp"

#include <cmath>
#include <limits>

#include "base/json_strict.hpp"

namespace app {
namespace {

// Integers are split by sign, so 5 reads "integer `5`" and -3 reads "negative integer `-3`".
// Floats and strings show their dumped value. Every other kind gives only its JSON type name, such
// as "array", with no value.
std::string type_name(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.is_number_unsigned() || value.get<std::int64_t>() >= 0
                                            ? "integer `" + value.dump() + "`"
                                            : "negative integer `" + value.dump() + "`";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_string()) return "string " + value.dump();
  return std::string(value.type_name());
}

}  // namespace

// A raw, non-JSON payload is refused outright. A null payload is treated like an object that lacks
// every key. A key that is present but null counts as absent. Any other non-object payload is
// refused as invalid, naming the requested key.
base::Result<const nlohmann::json*> Args::find(std::string_view key, bool optional) const {
  const auto* json = std::get_if<nlohmann::json>(&call_.payload);
  if (!json) return base::fail(framework::refusal::expected_json(call_.command));
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end() && !it->is_null()) return &*it;
  } else if (!json->is_null()) {
    return base::fail(invalid(key, "expected an object of named arguments, found " + type_name(*json)));
  }
  // A successful null pointer is how Args::optional learns that the argument is absent rather than
  // failed.
  if (optional) return static_cast<const nlohmann::json*>(nullptr);
  return base::fail(framework::refusal::missing_argument(call_.command, key));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return framework::refusal::invalid_argument(call_.command, key, reason);
}

template <>
std::optional<std::string> Decoder<std::string>::decode(const nlohmann::json& v, std::string& reason) {
  if (v.is_string()) return v.get<std::string>();
  reason = "invalid type: " + type_name(v) + ", expected a string";
  return std::nullopt;
}

template <>
std::optional<bool> Decoder<bool>::decode(const nlohmann::json& v, std::string& reason) {
  if (v.is_boolean()) return v.get<bool>();
  reason = "invalid type: " + type_name(v) + ", expected a boolean";
  return std::nullopt;
}

template <>
std::optional<std::uint64_t> Decoder<std::uint64_t>::decode(const nlohmann::json& v, std::string& reason) {
  // The value is accepted only if base::json_u64 accepts it; the reason then names the rejected
  // value.
  if (auto value = base::json_u64(v)) return value;
  reason = "invalid value: " + type_name(v) + ", expected u64";
  return std::nullopt;
}

template <>
std::optional<std::uint32_t> Decoder<std::uint32_t>::decode(const nlohmann::json& v, std::string& reason) {
  auto value = base::json_u64(v);
  // The u32 range is checked after the u64 read, so 4294967296 passes json_u64 but is refused here
  // with "expected u32".
  if (value && *value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*value);
  reason = "invalid value: " + type_name(v) + ", expected u32";
  return std::nullopt;
}

template <>
std::optional<double> Decoder<double>::decode(const nlohmann::json& v, std::string& reason) {
  // Both integers and floats convert to double; integers beyond 2^53 may round.
  if (v.is_number()) return v.get<double>();
  reason = "invalid type: " + type_name(v) + ", expected f64";
  return std::nullopt;
}

template <>
std::optional<std::vector<std::string>> Decoder<std::vector<std::string>>::decode(const nlohmann::json& v,
                                                                                  std::string& reason) {
  // Elements are decoded in order, and the first bad one ends the decode with that element's
  // reason but no index. For example, ["a", 1] gives "invalid type: integer `1`, expected a
  // string".
  if (!v.is_array()) {
    reason = "invalid type: " + type_name(v) + ", expected a sequence";
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto text = Decoder<std::string>::decode(item, reason);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

template <>
std::optional<std::vector<std::uint64_t>> Decoder<std::vector<std::uint64_t>>::decode(const nlohmann::json& v,
                                                                                      std::string& reason) {
  // Each element must pass the u64 decoder; a negative element such as -2 fails with "negative
  // integer `-2`" in the reason.
  if (!v.is_array()) {
    reason = "invalid type: " + type_name(v) + ", expected a sequence";
    return std::nullopt;
  }
  std::vector<std::uint64_t> out;
  for (const auto& item : v) {
    auto number = Decoder<std::uint64_t>::decode(item, reason);
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

// Any value is accepted unchanged. Null never arrives here, because find reports a null key as
// absent.
template <>
std::optional<nlohmann::json> Decoder<nlohmann::json>::decode(const nlohmann::json& v, std::string&) {
  return v;
}

}  // namespace app
