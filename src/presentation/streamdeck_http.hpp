// The control deck's HTTP server: a kept HTTP library (cpp-httplib) for
// request lines, bodies, routing and answers, fed each whole request from
// memory, while the bridge's checks read the head exactly as received. The
// library would drop a header with an empty value and percent-decode the
// others; the checks must see `Origin:` as present and compare values byte
// for byte.
//
// Each running server is one thread running the loopback server's event
// loop on the bound listener until its stop descriptor becomes readable or
// closes (framework/loopback_server.hpp): waiting connections cost no
// thread, only whole requests take a worker, and a flood of silent local
// connections cannot shut the plug-in out.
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
#include "framework/http_head.hpp"
#include "framework/fed_server.hpp"
#include "presentation/streamdeck_state.hpp"

namespace streamdeck {

// The head's exact header lines (framework/http_head.hpp).
using framework::RequestHeaders;
using framework::token_char;
using framework::trim_blanks;

// A head of 16 KiB, a body of 256 bytes, 2 seconds for a request, a
// one-second keep-alive for at most 5 requests.
using ServerLimits = framework::LoopbackLimits;

// Starts serving on `listener` (bound and listening) on a thread of its
// own and returns at once. When the server ends on its own while still the
// current one, it turns the bridge off.
base::Status start_server(Bridge bridge, base::UniqueFd listener, base::UniqueFd stop, ServerLimits limits = {});

// Waits until every server started so far has ended (tests).
void wait_for_servers();

}  // namespace streamdeck
