#include "mail/mailbox.hpp"

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mail {
namespace {

// GLib's text mapping follows the process's locale and stops at a NUL, so
// the mapping is made here a character at a time. g_unichar_tolower gives
// the simple mapping of capital and title-case letters; the rest of the
// default mapping is below.

bool within(gunichar c, gunichar first, gunichar last) { return c >= first && c <= last; }

gunichar simple_lower(gunichar c) {
  // Letter numbers and symbols that have a lower case.
  if (within(c, 0x2160, 0x216F)) return c + 0x10;  // Roman numerals
  if (within(c, 0x24B6, 0x24CF)) return c + 0x1A;  // circled Latin capitals
  return g_unichar_tolower(c);
}

bool cased(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      break;
  }
  // Letters and symbols cased by their other properties. Cased modifier
  // letters and marks are left out: the sigma rule passes over them as
  // case-ignorable before it would ask whether they are cased.
  return c == 0xAA || c == 0xBA || within(c, 0x2160, 0x217F) || within(c, 0x24B6, 0x24E9) ||
         within(c, 0x1F130, 0x1F149) || within(c, 0x1F150, 0x1F169) || within(c, 0x1F170, 0x1F189);
}

bool case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  // Apostrophes, full stops and colons, which may stand inside a word.
  static constexpr gunichar within_words[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,
                                              0x5F4,  0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                              0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(within_words), std::end(within_words), c) != std::end(within_words);
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it, case-ignorable characters passed over on both sides.
bool ends_word(const std::vector<gunichar>& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && case_ignorable(text[before - 1])) --before;
  if (before == 0 || !cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && case_ignorable(text[after])) ++after;
  return after == text.size() || !cased(text[after]);
}

void append(std::string& out, gunichar c) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

// The lower-case mapping of UTF-8 text, or nothing for text with a NUL or
// that is not UTF-8.
std::optional<std::string> lower_case(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  std::vector<gunichar> characters;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    characters.push_back(g_utf8_get_char(p));

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const gunichar c = characters[i];
    if (c == 0x130) {  // İ
      append(out, 0x69);
      append(out, 0x307);
    } else if (c == 0x3A3) {  // Σ
      append(out, ends_word(characters, i) ? 0x3C2 : 0x3C3);
    } else {
      append(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace

bool same_mailbox(std::string_view a, std::string_view b) {
  auto first = lower_case(a);
  auto second = lower_case(b);
  return first && second && *first == *second;
}

}  // namespace mail
