// The control deck's HTTP server: a kept HTTP library (cpp-httplib) for
// request lines, bodies, routing and answers, fed through a stream of our
// own so that the bridge sees the request headers exactly as sent. The
// library would drop a header with an empty value and percent-decode the
// others; the bridge's checks must see `Origin:` as present and compare
// values byte for byte, so they read the recorded header lines instead.
//
// Each running server is one thread that accepts (close-on-exec) on the
// bound loopback listener until its stop descriptor becomes readable or
// closes, and a small pool that serves connections with a short keep-alive
// and a deadline on each request, so idle or flooding local connections
// cannot hold the workers for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "presentation/streamdeck_state.hpp"

namespace streamdeck {

// A character of an HTTP token: a header name, a method, a media type.
bool token_char(char c);
// `text` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text);

// The header lines of one request as sent: names as written, values with
// the surrounding blanks removed. A line that is not a plain
// "name: value" line (no CRLF, no colon, a folded line, a bad name) marks
// the list malformed, so a check can refuse what it cannot read exactly.
class RequestHeaders {
 public:
  // `head`: the request line and header lines up to the empty line.
  static RequestHeaders parse(std::string_view head);
  // The first value of a header, names matched without regard to case.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  bool malformed() const { return malformed_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  bool malformed_ = false;
};

struct ServerLimits {
  std::size_t workers = 16;
  std::size_t max_connections = 64;  // served or waiting; more are closed at once
  std::chrono::milliseconds keep_alive{1000};
  std::chrono::milliseconds request_deadline{2000};  // the whole head and body
  std::chrono::milliseconds write_timeout{2000};
  std::size_t keep_alive_requests = 5;
  std::size_t max_head = 16 * 1024;
};

// Starts serving on `listener` (bound and listening) on a thread of its
// own and returns at once. When the server ends on its own while still the
// current one, it turns the bridge off.
base::Status start_server(Bridge bridge, base::UniqueFd listener, base::UniqueFd stop, ServerLimits limits = {});

// Waits until every server started so far has ended (tests).
void wait_for_servers();

}  // namespace streamdeck
