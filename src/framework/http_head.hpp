// The header lines of an HTTP request head exactly as they were sent, for
// the loopback servers: the framing of a request is read from them, and the
// control deck's checks compare them byte for byte (a parsing library
// would drop a header with an empty value and percent-decode the others).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

// A character of an HTTP token: a header name, a method, a media type.
bool token_char(char c);
// `text` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text);

// The header lines of one request as sent: names as written, values with
// the surrounding blanks removed. A line that is not a plain
// "name: value" line (no CRLF, no colon, a folded line, a bad name, a CR
// or NUL in the value) marks the list malformed, so a check can refuse
// what it cannot read exactly.
class RequestHeaders {
 public:
  // `head`: the request line and header lines up to the empty line.
  static RequestHeaders parse(std::string_view head);
  // The first value of a header, names matched without regard to ASCII case.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  bool malformed() const { return malformed_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  bool malformed_ = false;
};

}  // namespace framework
