/*
 * Encodes and decodes padded Base64 through OpenSSL's block functions. Decoding accepts only
 * canonical text, which it checks by encoding the result again and comparing it with the input.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include "base/ascii.hpp"

namespace base {

std::string base64_encode(const void* data, std::size_t size) {
  // Four characters for every started group of three bytes: 5 bytes give 8 characters.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<const unsigned char*>(data), static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Text whose length is not a multiple of four is refused; empty text passes and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  // Only the alphabet and '=' pass, so whitespace and line breaks are refused.
  for (char c : text)
    if (!(is_ascii_alnum(c) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  // Three bytes for each four characters, before the padding is taken off.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t padding = 0;
  // "TWE=" decodes to 3 bytes with one '=', so 2 bytes remain.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  // "TWF=" also decodes to "Ma" but encodes back as "TWE=", so text with nonzero spare bits is
  // refused.
  if (base64_encode(out.data(), out.size()) != text) return std::nullopt;  // non-canonical
  return out;
}

}  // namespace base
