/*
 * Splits a request head into lines and skips the first one, the request line. It keeps each plain
 * "name: value" line in order, with the name as written and the value trimmed. Any other line sets
 * the malformed flag and is left out, and the empty line stops the parse. Lookups then compare
 * names without regard to ASCII case.
 */
#include "framework/http_head.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace framework {

using base::equal_ignoring_ascii_case;

bool token_char(char c) {
  return base::is_ascii_alnum(c) || std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

RequestHeaders RequestHeaders::parse(std::string_view head) {
  RequestHeaders headers;
  bool request_line = true;
  while (!head.empty()) {
    auto end = head.find('\n');
    // When no LF follows, the last piece is taken whole; lacking a CRLF, it then marks the list
    // malformed.
    std::string_view line = end == std::string_view::npos ? head : head.substr(0, end + 1);
    head.remove_prefix(line.size());
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line == "\r\n") break;
    if (!line.ends_with("\r\n")) {
      headers.malformed_ = true;
      continue;
    }
    line.remove_suffix(2);
    auto colon = line.find(':');
    // A folded line starts with a blank, which no header name holds.
    if (colon == std::string_view::npos || colon == 0 || !std::all_of(line.begin(), line.begin() + colon, token_char)) {
      headers.malformed_ = true;
      continue;
    }
    auto value = trim_blanks(line.substr(colon + 1));
    // A CR or NUL inside a value could hide another line from the checks.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      headers.malformed_ = true;
      continue;
    }
    headers.fields_.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

std::optional<std::string_view> RequestHeaders::first(std::string_view name) const {
  // Returns a view into the stored value, good only while this object lives unchanged.
  for (const auto& [key, value] : fields_)
    if (equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::size_t RequestHeaders::count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const auto& field) { return equal_ignoring_ascii_case(field.first, name); });
}

}  // namespace framework
