// UUIDs: new ones are version 4 in lower-case hyphenated text. Parsing
// accepts the hyphenated, simple (32 hex digits), braced and URN forms in
// either letter case, and keeps the text exactly as it was received.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  std::string text;  // as received, or the hyphenated form for new ones

  std::string hyphenated() const;  // lower-case 8-4-4-4-12
  bool operator==(const Uuid& other) const { return bytes == other.bytes; }
};

Uuid new_uuid_v4();
std::string new_uuid_text();  // new_uuid_v4().text
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace base
