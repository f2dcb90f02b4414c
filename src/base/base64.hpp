// Standard Base64 (RFC 4648, with padding), through OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string base64_encode(const void* data, std::size_t size);
inline std::string base64_encode(std::string_view text) { return base64_encode(text.data(), text.size()); }
// Refuses anything that is not canonical padded Base64 (whitespace included).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace base
