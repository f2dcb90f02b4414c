/*
 * Runs each deck server on a detached thread that feeds whole requests to an httplib server
 * subclass. For each request, serve() points the thread-local `current` at an Exchange holding the
 * raw head, and the handlers parse headers from those exact bytes. Routing, body limits and error
 * answers are settled before the bridge's state and command routes run. A global counter of
 * running threads lets wait_for_servers block until all have ended. A server that stops on its own
 * turns the bridge off only if its token is still current.
 */
#include "presentation/streamdeck_http.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "presentation/streamdeck_bridge.hpp"

namespace streamdeck {

// ---- the server ------------------------------------------------------------

namespace {

// What the handlers of one request learn from the request being served;
// the library calls them on the worker that serves it.
struct Exchange {
  std::string_view head;   // as received
  bool read_head = false;  // the library read the header lines
  bool body_too_long = false;
  RequestHeaders headers;
  bool keep_alive = true;
};
// Set only for the span of one serve() call on this thread; a handler reached outside it sees
// null, which the error handler checks for.
thread_local Exchange* current = nullptr;

// The library refuses a request line whose method it does not know as
// malformed (400). A well-formed line with another method is still routed
// like any other: 405 on the bridge's paths, 404 elsewhere.
std::optional<int> unknown_method_status(std::string_view head) {
  // Requires exactly three space-separated parts. For example "FOO /v1/state HTTP/1.1" gives 405
  // and "FOO /x HTTP/1.1" gives 404, while a known method or another version returns nothing and
  // the 400 stands.
  auto line = head.substr(0, head.find("\r\n"));
  auto first = line.find(' ');
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
  auto method = line.substr(0, first);
  auto target = line.substr(first + 1, second - first - 1);
  auto version = line.substr(second + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), token_char)) return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (method == known) return std::nullopt;
  auto path = target.substr(0, target.find('?'));
  return path == "/v1/state" || path == "/v1/command" ? 405 : 404;
}

void respond(httplib::Response& response, const Reply& reply) {
  response.status = reply.status;
  // An empty body leaves the response without content, as for the empty 401 and 204 answers.
  if (!reply.body.empty()) response.set_content(reply.body, reply.content_type.c_str());
}

class DeckServer : public framework::FedServer {
 public:
  DeckServer(Bridge bridge, const ServerLimits& limits) : FedServer(limits), bridge_(std::move(bridge)) {
    using Response = httplib::Server::HandlerResponse;
    // Every other path is 404 and every other method 405 before any body
    // is read.
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
      if (request.path == "/v1/state") {
        // Unhandled passes the request on to the matching route below.
        if (request.method == "GET" || request.method == "HEAD") return Response::Unhandled;
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        return Response::Handled;
      }
      if (request.path == "/v1/command") {
        if (request.method == "POST") return Response::Unhandled;
        response.status = 405;
        response.set_header("Allow", "POST");
        return Response::Handled;
      }
      response.status = 404;
      return Response::Handled;
    });
    Get("/v1/state", [this](const httplib::Request&, httplib::Response& response) {
      respond(response, state(bridge_, current->headers));
    });
    Post("/v1/command",
         [this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
           BodyReader read_body = [&](std::size_t limit) -> std::expected<std::string, int> {
             return read_bounded(*current, reader, limit);
           };
           respond(response, command(bridge_, current->headers, read_body));
         });
    // An error answer ends the connection: its body may be unread.
    set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
      // Only a 400 raised before the head was read is reconsidered, so an unknown method gets 405
      // or 404 instead of malformed.
      if (response.status == 400 && current && !current->read_head)
        if (auto status = unknown_method_status(current->head)) response.status = *status;
      // serve() merges this flag into the answer, so the connection closes after this reply.
      if (current) current->keep_alive = false;
      response.set_header("Connection", "close");
      return Response::Unhandled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      // Any exception from a handler becomes a bare 500.
      response.status = 500;
    });
  }

  framework::RawAnswer serve(const framework::RawRequest& request) {
    Exchange exchange;
    exchange.head = std::string_view(request.bytes).substr(0, request.head_size);
    exchange.body_too_long = request.body_too_long;
    current = &exchange;
    // The callback runs once the library has parsed the head, so headers are built from the raw
    // bytes only for requests that reach that stage.
    auto answer = this->answer(request, [&](httplib::Request&) {
      exchange.read_head = true;
      exchange.headers = RequestHeaders::parse(exchange.head);
    });
    current = nullptr;
    // Either side can end the connection: the event loop's own choice or an error answer.
    answer.keep_alive = answer.keep_alive && exchange.keep_alive;
    return answer;
  }

 private:
  // The body's declared length is checked before anything is read; the
  // receiver stops a longer (chunked) body as soon as it passes the limit.
  static std::expected<std::string, int> read_bounded(const Exchange& exchange, const httplib::ContentReader& reader,
                                                      std::size_t limit) {
    const auto& headers = exchange.headers;
    // Two Content-Length headers are refused outright rather than choosing one.
    if (headers.count("content-length") > 1) return std::unexpected(400);
    if (auto length = headers.first("content-length")) {
      if (length->empty() || !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(400);
      std::uint64_t declared = 0;
      auto parsed = std::from_chars(length->data(), length->data() + length->size(), declared);
      // A digit string too large for 64 bits, or any declared size over the limit (for example 257
      // against 256), is 413 before anything is read.
      if (parsed.ec == std::errc::result_out_of_range || declared > limit) return std::unexpected(413);
    }
    if (exchange.body_too_long) return std::unexpected(413);  // a chunked body, stopped while received
    std::string body;
    bool too_long = false;
    bool read = reader([&](const char* data, size_t size) {
      // Returning false stops the reader, so no more than `limit` bytes are ever kept.
      if (body.size() + size > limit) {
        too_long = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_long) return std::unexpected(413);
    // A reader failure that was not the size stop is 400, matching the BodyReader contract.
    if (!read) return std::unexpected(400);
    return body;
  }

  Bridge bridge_;
};

// Servers still running, for wait_for_servers().
std::mutex servers_mutex;
std::condition_variable servers_done;
std::size_t servers_running = 0;

void run_server(Bridge bridge, base::UniqueFd listener, base::UniqueFd stop, ServerLimits limits) {
  {
    // Scoped so the server object is destroyed before the bridge may be turned off.
    DeckServer http(bridge, limits);
    (void)framework::serve(std::move(listener), stop.get(),
                           [&http](const framework::RawRequest& request) { return http.serve(request); }, limits);
  }
  shutdown_if_current(*bridge.inner, bridge.token);
}

}  // namespace

base::Status start_server(Bridge bridge, base::UniqueFd listener, base::UniqueFd stop, ServerLimits limits) {
  {
    std::lock_guard lock(servers_mutex);
    // Counted before the thread starts, so wait_for_servers cannot return between the start and
    // the thread's first step.
    ++servers_running;
  }
  try {
    std::thread([bridge = std::move(bridge), listener = std::move(listener), stop = std::move(stop), limits]() mutable {
      run_server(std::move(bridge), std::move(listener), std::move(stop), limits);
      std::lock_guard lock(servers_mutex);
      if (--servers_running == 0) servers_done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // Thread creation failed: the count is undone and waiters are woken if it reaches zero.
    std::lock_guard lock(servers_mutex);
    if (--servers_running == 0) servers_done.notify_all();
    return base::fail(error.what());
  }
  return {};
}

void wait_for_servers() {
  std::unique_lock lock(servers_mutex);
  // The predicate form guards against spurious wakeups and returns at once when nothing runs.
  servers_done.wait(lock, [] { return servers_running == 0; });
}

}  // namespace streamdeck
