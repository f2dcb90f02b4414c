/*
 * Finds one header by name without regard to ASCII case, refusing a value that holds control bytes
 * other than tab, and reads a decimal offset without letting it wrap past 64 bits.
 */
#include "framework/headers.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"

namespace framework {

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!base::equal_ignoring_ascii_case(key, name)) continue;
    bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return (u >= 0x20 && u <= 0x7e) || u == '\t';
    });
    if (!visible) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: value 1844674407370955161 with digit 6 exceeds (max − 6) / 10 =
    // 1844674407370955160, so that text is refused; with digit 5 it passes and yields max exactly.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace framework
