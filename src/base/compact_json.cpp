/*
 * Writes nlohmann JSON values as compact text with object keys sorted by byte value. Numbers use
 * shortest round-trip digits, in plain or exponent form depending on size. Strings must be valid
 * UTF-8 and are escaped only as the JSON grammar needs. A non-finite number, a repeated key, or a
 * binary or discarded value fails the whole write with a message.
 */
#include "base/compact_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/utf8.hpp"

namespace base {

std::string compact_number(double value) {
  // Zero keeps its sign, because `to_chars` output would otherwise take the general path.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits, as d.ddde±x.
  char buffer[64];
  // 64 bytes always hold the shortest scientific form of a double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, end);
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.erase(0, 1);
  }
  auto e_at = text.find('e');
  // `stoi` reads a signed exponent such as "+02" or "-03".
  int exponent = std::stoi(text.substr(e_at + 1));
  std::string digits;
  for (std::size_t i = 0; i < e_at; ++i)
    if (text[i] != '.') digits.push_back(text[i]);
  const int count = static_cast<int>(digits.size());
  // 150 is "1.5e+02": exponent 2 gives point 3 and digits "15".
  const int point = exponent + 1;  // digits before the decimal point
  // Plain form when the point falls between -4 and 16; 1e-6 (point -5) and 1e16 (point 17) take
  // the exponent form.
  if (point > -5 && point <= 16) {
    // 0.001 is "1e-03": point -2 gives "0." followed by "00" and "1".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  // 1.5e20 becomes "1.5e20"; `to_string` writes no "+" and no leading zeros.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

namespace {

bool valid_utf8(std::string_view text) {
  // ASCII text needs no check; otherwise the text is valid only when `lossy_utf8` gives it back
  // unchanged.
  for (unsigned char c : text)
    if (c >= 0x80) return lossy_utf8(text) == text;
  return true;
}

Status write_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) return fail("not expressible as JSON text: a string is not UTF-8");
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return {};
}

template <class Json>
Status write_value(std::string& out, const Json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return {};
    case Type::number_integer: out += std::to_string(value.template get<std::int64_t>()); return {};
    case Type::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return {};
    case Type::number_float: {
      double number = value.template get<double>();
      // NaN and infinities have no JSON form, so the whole write fails.
      if (!std::isfinite(number)) return fail("not expressible as JSON text: a number is not finite");
      out += compact_number(number);
      return {};
    }
    case Type::string: return write_string(out, value.template get_ref<const std::string&>());
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto written = write_value(out, item); !written) return written;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      // std::string's ordering compares bytes as unsigned char.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) {
          // After sorting, repeated keys sit next to each other, so comparing neighbours finds
          // every repeat.
          if (*members[i].first == *members[i - 1].first) return fail("not expressible as JSON text: a key is repeated");
          out.push_back(',');
        }
        if (auto written = write_string(out, *members[i].first); !written) return written;
        out.push_back(':');
        if (auto written = write_value(out, *members[i].second); !written) return written;
      }
      out.push_back('}');
      return {};
    }
    case Type::binary:
    case Type::discarded: return fail("not expressible as JSON text: not a JSON value");
  }
  // Covers a type value outside the cases listed above.
  return fail("not expressible as JSON text: not a JSON value");
}

template <class Json>
Result<std::string> write_text(const Json& value) {
  std::string out;
  // The failure's message is passed on as the failed result.
  if (auto written = write_value(out, value); !written) return fail(written.error());
  return out;
}

}  // namespace

Result<std::string> compact_json(const nlohmann::json& value) { return write_text(value); }
Result<std::string> compact_json(const nlohmann::ordered_json& value) { return write_text(value); }

}  // namespace base
