// The command channel's wire format between the bridge script and the
// host, kept apart from WebKit so it can be tested on its own.
//
// Request:  POST ipc://localhost/<command, percent-encoded>
//           Content-Type: application/json  → a JSON payload (the body;
//                                             an empty body is {})
//           any other type                  → raw bytes with the request
//                                             headers (names lower-cased)
// Response: 200 application/json          → resolves with the JSON value
//           200 application/octet-stream  → resolves with the bytes
//           400 application/json          → rejects with the JSON value
//                                             (a string, or an object)
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/invocation.hpp"

namespace framework::wire {

inline constexpr std::string_view json_type = "application/json";
inline constexpr std::string_view bytes_type = "application/octet-stream";
inline constexpr int ok_status = 200;
inline constexpr int rejected_status = 400;

// The command key a channel URL names; nothing for another scheme or host,
// an empty name or malformed escapes.
std::optional<std::string> command_from_url(std::string_view url);

// The payload of a request body. A JSON body that does not parse is
// refused with the framework's invalid-argument text naming the command.
base::Result<Payload> decode_payload(std::string_view command, const std::map<std::string, std::string>& headers,
                                     BodyBytes body);

// Whether the headers announce a JSON body.
bool json_body(const std::map<std::string, std::string>& headers);

struct WireResponse {
  int status = ok_status;
  std::string_view content_type;
  std::string body;
  base::UniqueFd file;  // bytes still in their sealed memfd, if so answered
};

// The answer with its bytes in `body`, for a transport that cannot carry
// a descriptor.
WireResponse inline_bytes(WireResponse wire);

// How an answer travels back. Bytes are moved, never copied.
WireResponse encode_response(Response response);

// JSON text safe to place in a script: non-ASCII escaped, invalid UTF-8
// replaced.
std::string json_text(const Json& value);

}  // namespace framework::wire
