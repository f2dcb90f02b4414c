// A small URL splitter for the schemes the program meets (its own custom
// schemes, http(s), file). Follows the URL Standard where it matters to us:
// the scheme is lower-cased; the host of a non-special scheme is kept in its
// letter case; user name and password come from the user information; an
// empty port ("host:") counts as no port. The path is kept undecoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Url {
  std::string scheme;
  bool has_authority = false;  // "//" followed the scheme
  std::string username;
  std::string password;
  std::string host;  // empty when the URL has no host
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<Url> parse_url(std::string_view text);

// A file URL for an absolute local path ("file:///a%20b"): every byte but
// unreserved characters and "/" is escaped.
std::string file_url(std::string_view absolute_path);

// Decodes %XX escapes leniently: a "%" that starts no escape stays as it is.
std::string percent_decode_lenient(std::string_view text);

// Decodes %XX escapes; refuses malformed escapes.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace base
