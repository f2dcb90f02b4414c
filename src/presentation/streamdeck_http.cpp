#include "presentation/streamdeck_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_pool.hpp"
#include "presentation/streamdeck_bridge.hpp"

namespace streamdeck {

// ---- exact header lines -------------------------------------------------

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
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
    headers.fields_.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
  }
  return headers;
}

std::optional<std::string_view> RequestHeaders::first(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::size_t RequestHeaders::count(std::string_view name) const {
  return std::count_if(fields_.begin(), fields_.end(), [&](const auto& field) { return equal_ignoring_case(field.first, name); });
}

// ---- the server ------------------------------------------------------------

namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

bool wait_fd(int fd, short events, Millis timeout) {
  pollfd entry{fd, events, 0};
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                    : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0 || address.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(address.sin_port);
}

// A connection as the library reads it. While a request's head is read,
// bytes are handed out at most one line at a time and recorded, so the
// record holds exactly the lines the library consumed as the head.
class ExactStream final : public httplib::Stream {
 public:
  ExactStream(int fd, const ServerLimits& limits) : fd_(fd), limits_(limits) {}

  bool wait_for_request(Millis timeout) const { return pos_ < buffer_.size() || wait_fd(fd_, POLLIN, timeout); }

  void begin_request() {
    head_.clear();
    line_start_ = 0;
    lines_ = 0;
    recording_ = true;
    deadline_ = SteadyClock::now() + limits_.request_deadline;
  }
  const std::string& head() const { return head_; }

  bool is_readable() const override { return pos_ < buffer_.size() || wait_fd(fd_, POLLIN, left()); }
  bool is_writable() const override { return wait_fd(fd_, POLLOUT, limits_.write_timeout); }

  ssize_t read(char* out, size_t size) override {
    if (size == 0) return 0;
    if (pos_ == buffer_.size()) {
      auto got = fill();
      if (got <= 0) return got;
    }
    const char* start = buffer_.data() + pos_;
    size_t n = std::min(size, buffer_.size() - pos_);
    if (recording_) {
      const void* newline = std::memchr(start, '\n', n);
      if (newline) n = static_cast<const char*>(newline) - start + 1;
      head_.append(start, n);
      if (head_.size() > limits_.max_head) return -1;
      if (newline) {
        if (lines_ > 0 && std::string_view(head_).substr(line_start_) == "\r\n") recording_ = false;
        ++lines_;
        line_start_ = head_.size();
      }
    }
    std::memcpy(out, start, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!wait_fd(fd_, POLLOUT, limits_.write_timeout)) return -1;
      ssize_t sent = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      done += static_cast<size_t>(sent);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Millis left() const {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline_ - SteadyClock::now()));
  }

  // Refills the empty buffer within the request's deadline: bytes read,
  // 0 at the end of the stream, -1 on a timeout or an error.
  ssize_t fill() {
    if (!wait_fd(fd_, POLLIN, left())) return -1;
    buffer_.resize(4096);
    ssize_t got;
    do {
      got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    pos_ = 0;
    return got < 0 ? -1 : got;
  }

  int fd_;
  const ServerLimits& limits_;
  std::string buffer_;
  size_t pos_ = 0;
  std::string head_;
  size_t line_start_ = 0, lines_ = 0;
  bool recording_ = false;
  SteadyClock::time_point deadline_ = SteadyClock::now();
};

// Ends the connection without resetting it: an answer given before the
// body was read still reaches the client, whose unread bytes are drained
// for a short while first.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t drained = 0;
  auto deadline = SteadyClock::now() + Millis(200);
  while (drained < 64 * 1024) {
    auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) break;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

// What the handlers of one request learn from the connection serving it;
// the library calls them on the thread that serves the connection.
struct Exchange {
  const ExactStream* stream = nullptr;
  bool read_head = false;  // the library read the header lines
  RequestHeaders headers;
  bool keep_alive = true;
};
thread_local Exchange* current = nullptr;

// The library refuses a request line whose method it does not know as
// malformed (400). A well-formed line with another method is still routed
// like any other: 405 on the bridge's paths, 404 elsewhere.
std::optional<int> unknown_method_status(std::string_view head) {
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

void answer(httplib::Response& response, const Reply& reply) {
  response.status = reply.status;
  if (!reply.body.empty()) response.set_content(reply.body, reply.content_type.c_str());
}

class DeckServer : public httplib::Server {
 public:
  explicit DeckServer(Bridge bridge) : bridge_(std::move(bridge)) {
    using Response = httplib::Server::HandlerResponse;
    // Every other path is 404 and every other method 405 before any body
    // is read.
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
      if (request.path == "/v1/state") {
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
      answer(response, state(bridge_, current->headers));
    });
    Post("/v1/command",
         [this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
           BodyReader read_body = [&](std::size_t limit) -> std::expected<std::string, int> {
             return read_bounded(current->headers, reader, limit);
           };
           answer(response, command(bridge_, current->headers, read_body));
         });
    // An error answer ends the connection: its body may be unread.
    set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
      if (response.status == 400 && current && !current->read_head && current->stream)
        if (auto status = unknown_method_status(current->stream->head())) response.status = *status;
      if (current) current->keep_alive = false;
      response.set_header("Connection", "close");
      return Response::Unhandled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      response.status = 500;
    });
  }

  void serve(int fd, const ServerLimits& limits, const std::atomic<bool>& stopping) {
    ExactStream stream(fd, limits);
    Exchange exchange;
    current = &exchange;
    for (std::size_t served = 0; served < limits.keep_alive_requests && !stopping; ++served) {
      if (!stream.wait_for_request(limits.keep_alive)) break;
      stream.begin_request();
      exchange = Exchange{};
      exchange.stream = &stream;
      bool closed = false;
      bool last = served + 1 == limits.keep_alive_requests;
      bool ok = process_request(stream, last, closed, [&](httplib::Request& request) {
        exchange.read_head = true;
        exchange.headers = RequestHeaders::parse(stream.head());
        // A body the routes do not read would be taken for the next request.
        if (request.method != "POST" && (exchange.headers.has("transfer-encoding") ||
                                         exchange.headers.first("content-length").value_or("0") != "0"))
          exchange.keep_alive = false;
      });
      if (!ok || closed || !exchange.keep_alive) break;
    }
    current = nullptr;
    linger_close(fd);
  }

 private:
  // The body's declared length is checked before anything is read; the
  // receiver stops a longer (chunked) body as soon as it passes the limit.
  static std::expected<std::string, int> read_bounded(const RequestHeaders& headers, const httplib::ContentReader& reader,
                                                      std::size_t limit) {
    if (headers.count("content-length") > 1) return std::unexpected(400);
    if (auto length = headers.first("content-length")) {
      if (length->empty() || !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(400);
      std::uint64_t declared = 0;
      auto parsed = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (parsed.ec == std::errc::result_out_of_range || declared > limit) return std::unexpected(413);
    }
    std::string body;
    bool too_long = false;
    bool read = reader([&](const char* data, size_t size) {
      if (body.size() + size > limit) {
        too_long = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_long) return std::unexpected(413);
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
    DeckServer http(bridge);
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};
    base::ThreadPool pool(1, limits.workers, 5);
    for (;;) {
      pollfd entries[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int ready = ::poll(entries, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (entries[1].revents) break;  // the stop signal, or its sender closed
      if (entries[0].revents & (POLLERR | POLLNVAL)) break;
      for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(Millis(100));
          break;
        }
        if (open.load() >= limits.max_connections) {
          ::close(fd);
          continue;
        }
        ++open;
        pool.post([&http, &limits, &stopping, &open, fd] {
          base::UniqueFd connection(fd);
          try {
            http.serve(fd, limits, stopping);
          } catch (...) {
          }
          --open;
        });
      }
    }
    // Stop accepting; requests in progress finish, waiting connections
    // are closed unserved.
    stopping = true;
    listener.reset();
  }
  shutdown_if_current(*bridge.inner, bridge.token);
}

}  // namespace

base::Status start_server(Bridge bridge, base::UniqueFd listener, base::UniqueFd stop, ServerLimits limits) {
  {
    std::lock_guard lock(servers_mutex);
    ++servers_running;
  }
  try {
    std::thread([bridge = std::move(bridge), listener = std::move(listener), stop = std::move(stop), limits]() mutable {
      run_server(std::move(bridge), std::move(listener), std::move(stop), limits);
      std::lock_guard lock(servers_mutex);
      if (--servers_running == 0) servers_done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    std::lock_guard lock(servers_mutex);
    if (--servers_running == 0) servers_done.notify_all();
    return base::fail(error.what());
  }
  return {};
}

void wait_for_servers() {
  std::unique_lock lock(servers_mutex);
  servers_done.wait(lock, [] { return servers_running == 0; });
}

}  // namespace streamdeck
