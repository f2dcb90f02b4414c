/*
 * Decodes UTF-8 by hand so that names can be checked one character at a time and invalid text can
 * be replaced by U+FFFD. decode feeds char_count, name_ok and utf32, and append_utf8 is its
 * reverse for utf8. name_ok runs each decoded character through the forbidden-character test, then
 * checks the ends for white space and the part before the first dot for device names. display_path
 * strips the extended-length prefixes from lossy text, and id is left to the base UUID helper.
 */
#include "cases/names.hpp"

#include <array>
#include <optional>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace cases {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at `at`. On an invalid sequence answers
// nothing and sets `length` to the maximal invalid subpart (at least 1),
// which is what a lossy conversion replaces by one U+FFFD.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t need;
  char32_t value;
  // low and high bound only the first continuation byte and are reset after it: E0 needs A0..BF
  // (no overlong forms), ED stops at 9F (no surrogates), F0 starts at 90, and F4 stops at 8F to
  // stay at or below U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 would only encode overlong two-byte forms, so like 80..BF and F5..FF they take the
  // final branch with length 1.
  if (lead >= 0xC2 && lead <= 0xDF) { need = 1; value = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2; value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3; value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A cut-off sequence keeps the length consumed so far: "\xE2\x82" at the end gives length 2,
    // so one U+FFFD replaces both bytes.
    if (at + i >= text.size()) return std::nullopt;
    unsigned char c = byte(at + i);
    if (c < low || c > high) return std::nullopt;
    low = 0x80, high = 0xBF;
    value = value << 6 | (c & 0x3F);
    // The length counts the lead byte plus each accepted continuation byte; a rejected byte is not
    // counted and is decoded afresh at the next step.
    length = i + 1;
  }
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The byte count follows the value; for example U+00E9 gives C3 A9 (0xE9>>6 = 3, 0xE9&0x3F =
    // 0x29).
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool forbidden(char32_t c) {
  // This covers C0 controls, DEL and the C1 controls.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

bool reserved_device(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto name : plain)
    if (upper == name) return true;
  // Only a single digit from 1 to 9 is reserved, so "COM0" and "COM10" pass.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::optional<std::size_t> char_count(std::string_view text) {
  std::size_t count = 0, length = 0;
  // One invalid sequence anywhere makes the whole count absent.
  for (std::size_t at = 0; at < text.size(); at += length, ++count)
    if (!decode(text, at, length)) return std::nullopt;
  return count;
}

bool name_ok(std::string_view name) {
  // A trailing "." is tested on bytes, which is exact because that byte never appears inside a
  // multi-byte sequence.
  if (name.empty() || name == "." || name == ".." || name.back() == '.') return false;
  std::size_t count = 0, length = 0;
  char32_t first = 0, last = 0;
  for (std::size_t at = 0; at < name.size(); at += length, ++count) {
    auto c = decode(name, at, length);
    if (!c || forbidden(*c)) return false;
    if (count == 0) first = *c;
    last = *c;
  }
  // The limit counts characters, not bytes, so 240 two-byte letters pass; white space is tested
  // only at the two ends.
  if (count > 240 || is_white_space(first) || is_white_space(last)) return false;
  // The stem runs to the first ".", so "con.txt" and "Con.tar.gz" fail while "console.txt" passes.
  return !reserved_device(name.substr(0, name.find('.')));
}

std::u32string utf32(std::string_view text) {
  std::u32string out;
  // The byte length is an upper bound, since every character takes at least one byte.
  out.reserve(text.size());
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size(); at += length) {
    auto c = decode(text, at, length);
    out.push_back(c ? *c : replacement);
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool white_space(char32_t c) { return is_white_space(c); }

std::string lossy_utf8(std::string_view bytes) { return base::lossy_utf8(bytes); }

std::string display_path(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.native());
  constexpr std::string_view unc = R"(\\?\UNC\)", verbatim = R"(\\?\)";
  // "\\?\UNC\server\share" becomes "\\server\share"; otherwise every leading "\\?\" is stripped.
  if (text.starts_with(unc)) return R"(\\)" + text.substr(unc.size());
  std::string_view rest = text;
  while (rest.starts_with(verbatim)) rest.remove_prefix(verbatim.size());
  return std::string(rest);
}

std::string id() { return base::new_uuid_text(); }

}  // namespace cases
