// Where one request ends in the bytes a connection has buffered, for the
// loopback servers: the head up to its empty line, then a body by its
// declared length or its chunks. A request that can never be taken (a head
// too long, or not readable exactly) is refused with a status; one whose
// body's length cannot be told, or is past the limit, is whole at its head
// and marked so, and its body is never read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework {

struct Frame {
  enum class Kind { more, whole, refuse } kind = Kind::more;
  std::size_t size = 0, head_size = 0;
  bool too_long = false, unknown = false;
  int refusal = 0;               // the status a refused request is answered with
  bool continue_wanted = false;  // the client waits to be told to send the body
  std::size_t trailer = 0;       // a chunked body's trailer fields, before its last CRLF
};

// How much of `data` makes the next request, with a head of at most
// `max_head` bytes and a body of at most `max_body`.
Frame frame_request(std::string_view data, std::size_t max_head, std::size_t max_body);

// The whole answer to a refused request; it ends the connection.
std::string refusal_answer(int status);

}  // namespace framework
