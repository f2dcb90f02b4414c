#include "framework/page_server.hpp"

#include "framework/content_policy.hpp"
#include "framework/mime.hpp"

namespace framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes leniently: a "%" that starts no escape stays as it is.
std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces every byte sequence that is not well-formed UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char b = byte(i);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    std::size_t good = length == 0 ? 0 : 1;
    for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
      unsigned char c = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(replacement);
      i += good == 0 ? 1 : good;  // a truncated sequence counts as one error
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> page_candidates(std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = valid_utf8(percent_decode_lenient(path));
  std::string candidate = decoded.empty() ? "index.html" : decoded.starts_with('/') ? decoded.substr(1) : decoded;
  return {"/" + candidate, "/" + candidate + ".html", "/" + candidate + "/index.html", "/index.html"};
}

std::optional<ServedPage> serve_page(const AssetSource& assets, std::string_view request_path,
                                     const std::optional<std::string>& policy, const MissLog& on_miss) {
  auto candidates = page_candidates(request_path);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = assets.get(candidates[i]);
    if (!bytes) {
      if (on_miss && i + 1 < candidates.size()) on_miss(candidates[i], candidates[i + 1]);
      continue;
    }
    ServedPage page{candidates[i], std::move(*bytes), mime_type_for(candidates[i]), std::nullopt};
    if (policy && candidates[i].ends_with(".html"))
      page.policy = policy_with_digests(*policy, assets.digests_for(candidates[i]));
    return page;
  }
  return std::nullopt;
}

}  // namespace framework
