/*
 * Copies bytes to the output, keeping each well-formed UTF-8 sequence and writing the replacement
 * text in place of each ill-formed one. Each sequence is judged from its lead byte.
 */
#include "base/utf8.hpp"

namespace base {

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The sequence length, and the range its second byte must fall in
    // (refusing overlong forms, surrogates and code points past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      unsigned char next = byte(i + taken);
      bool fits = taken == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++taken;
    }
    // A lead byte outside every range (a continuation byte, 0xC0, 0xC1, or above 0xF4) keeps
    // length 0 and is replaced on its own.
    if (length != 0 && taken == length) out.append(bytes.substr(i, length));
    else out.append(replacement);
    // The scan advances past every byte taken, so a cut-off sequence costs one replacement: "E2
    // 82" at the end gives one. "E0 80" fails on its second byte and gives two, one for each byte.
    i += taken;
  }
  return out;
}

}  // namespace base
