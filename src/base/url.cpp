/*
 * Splits URL text into scheme, user information, host, port, path, query and fragment, and
 * converts between raw bytes and percent escapes. parse_url first trims and cleans the input, then
 * cuts the fragment and the query off the end, and only then looks for an authority in what
 * remains. The scheme steers the rest through is_special and default_port: special schemes accept
 * backslashes as separators, lower-case their host and always get a path. file_url and the two
 * decoders are independent of the parser.
 */
#include "base/url.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"

namespace base {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Ports a URL may leave out: parse_url drops a port equal to one of these. The file scheme has no
// entry here, so any port given with it is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Characters the URL Standard forbids in an opaque host.
bool forbidden_host_char(unsigned char c) {
  // Every byte up to and including space counts, as does 0x7f; bytes above 0x7f pass.
  return c <= 0x20 || c == 0x7f || std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and
  // newlines anywhere are removed, as browsers do.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  auto colon = input.find(':');
  // The scheme is everything before the first colon and must begin with a letter; text without a
  // colon, such as "localhost", is no URL.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(ascii_lower(c));
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment is cut first and the query second, so a "?" after "#" stays in the fragment. Both
  // keep an empty value: "a:b?" has query "" rather than none.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  bool special = is_special(url.scheme);
  if (rest.starts_with("//") || (special && url.scheme != "file" && (rest.starts_with("\\\\")))) {
    url.has_authority = true;
    rest.remove_prefix(2);
    // For special schemes a backslash ends the authority as a slash does; the separator stays at
    // the start of the path, undecoded.
    auto end = rest.find_first_of(special ? "/\\" : "/");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    // The last "@" splits, so an "@" in the password stays there: "a:b@c@h" gives user "a",
    // password "b@c", host "h". The first ":" splits the user name from the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    }

    std::string_view host = authority;
    if (!host.starts_with('[')) {
      if (auto port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
        std::string_view port = host.substr(port_colon + 1);
        host = host.substr(0, port_colon);
        if (!port.empty()) {
          unsigned value = 0;
          auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
          if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
          if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
      }
    } else if (auto close = host.find(']'); close != std::string_view::npos) {
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        after.remove_prefix(1);
        if (!after.empty()) {
          unsigned value = 0;
          auto [p, ec] = std::from_chars(after.data(), after.data() + after.size(), value);
          if (ec != std::errc() || p != after.data() + after.size() || value > 65535) return std::nullopt;
          if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
      }
    } else {
      return std::nullopt;
    }
    if (special) {
      url.host = to_ascii_lower(host);
      if (url.host.empty() && url.scheme != "file") return std::nullopt;
    } else {
      // Non-special hosts keep their letter case; outside brackets, one forbidden character
      // refuses the whole URL.
      if (!host.starts_with('[') &&
          std::any_of(host.begin(), host.end(), [](char c) { return forbidden_host_char(static_cast<unsigned char>(c)); }))
        return std::nullopt;
      url.host = std::string(host);
    }
    if (url.host.empty() && (!url.username.empty() || !url.password.empty() || url.port))
      return std::nullopt;
  }
  url.path = special && rest.empty() ? std::string(1, '/') : std::string(rest);
  return url;
}

std::string file_url(std::string_view absolute_path) {
  // Each byte outside letters, digits, "/", "-", ".", "_" and "~" becomes "%" and two upper-case
  // hex digits: "a b" becomes "a%20b".
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : absolute_path) {
    auto u = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; "100%" and "%zz" pass through
    // unchanged. Decoded bytes are not checked, so the result may hold any byte.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      unsigned value = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out.push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Unlike the lenient form, any "%" without two hex digits after it fails the whole decode:
    // "a%2" gives nothing.
    if (i + 2 >= text.size() || !is_ascii_hex_digit(text[i + 1]) || !is_ascii_hex_digit(text[i + 2]))
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

}  // namespace base
