/*
 * Makes random version 4 UUIDs and parses UUID text into 16 bytes. Parsing strips an optional
 * "urn:uuid:" prefix or braces, then reads 32 hex digits, either plain or hyphenated at fixed
 * places. The Uuid keeps the text as passed, prefix included, while equality compares only the
 * bytes.
 */
#include "base/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/ascii.hpp"

namespace base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> parse_simple(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens are required at 8, 13, 18 and 23 and nowhere else, which leaves exactly 32
    // characters for parse_simple to check as hex.
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (text[i] == '-')) return std::nullopt;
    if (!dash_here) hex.push_back(text[i]);
  }
  return parse_simple(hex);
}

}  // namespace

std::string Uuid::hyphenated() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

Uuid new_uuid_v4() {
  Uuid uuid;
  // RAND_bytes answers 1 on success; any other answer throws, so no UUID is built from bytes it
  // did not fill.
  if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
    throw std::runtime_error("Secure randomness unavailable");
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant); the other 122 bits stay random.
  uuid.bytes[6] = (uuid.bytes[6] & 0x0f) | 0x40;
  uuid.bytes[8] = (uuid.bytes[8] & 0x3f) | 0x80;
  uuid.text = uuid.hyphenated();
  return uuid;
}

std::string new_uuid_text() { return new_uuid_v4().text; }

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (starts_with_ignoring_ascii_case(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  auto bytes = body.size() == 32 ? parse_simple(body) : parse_hyphenated(body);
  if (!bytes) return std::nullopt;
  return Uuid{*bytes, std::string(text)};
}

}  // namespace base
