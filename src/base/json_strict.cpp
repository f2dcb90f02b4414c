/*
 * Parses JSON strictly in two passes. json_depth_within first scans the raw text, without
 * recursion, for nesting depth and NUL bytes. nlohmann then parses with a callback that keeps one
 * set of keys for each open object and records the first key repeated within one object. A failed
 * parse is run again with exceptions to get the parser's message. json and ordered_json share one
 * template, and json_u64 accepts only non-negative values stored as integers.
 */
#include "base/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr std::string_view invalid_json = "invalid JSON";

template <class Json>
Result<Json> parse_strict(std::string_view text) {
  // The depth scan refuses a NUL too; only a refusal looks again for which.
  if (!json_depth_within(text)) return fail(holds_nul(text) ? std::string(invalid_json) : json_too_deep_message());
  // Sets are pushed on object_start and popped on object_end, so equal keys in sibling or nested
  // objects are not duplicates.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, typename Json::parse_event_t event, Json& parsed) {
    using E = typename Json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        // insert answers false when the innermost object already has the key. Only the first
        // repeat is kept: {"a":1,"b":{"a":2},"a":3} reports "a" at the third member.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second &&
            !duplicate)
          duplicate = parsed.template get<std::string>();
        break;
      default:
        break;
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };
  // With exceptions off, a syntax error or trailing data gives a discarded value instead of a
  // throw.
  Json result = Json::parse(text.begin(), text.end(), callback, false);
  if (result.is_discarded()) {
    // Parse again with exceptions for the parser's own message.
    try {
      [[maybe_unused]] auto again = Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return fail(std::string(invalid_json));
  }
  // Duplicates are reported only after the whole text parsed, so a syntax error takes precedence.
  if (duplicate) return fail("duplicate key: " + *duplicate);
  return result;
}

template <class Json>
std::optional<std::uint64_t> to_u64(const Json& value) {
  // nlohmann stores 1.0 and 1e3 as floats, so they are refused here.
  if (!value.is_number_integer()) return std::nullopt;  // floats, 1.0 included
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  auto v = value.template get<std::int64_t>();
  // Integers stored signed may be negative; those are refused.
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // A NUL refuses the text even inside a string.
    if (c == '\0') return false;
    if (in_string) {
      // An escape skips the next character, so \" does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With max_depth 2, "[[[" fails at the third bracket.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string json_too_deep_message() {
  return "JSON nested more than " + std::to_string(max_json_depth) + " levels deep is not accepted";
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  return parse_strict<nlohmann::json>(text);
}
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<nlohmann::ordered_json>(text);
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& value) { return to_u64(value); }
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& value) { return to_u64(value); }

}  // namespace base
