#include "framework/fed_server.hpp"

#include <locale.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "framework/http_head.hpp"

namespace framework {
namespace {

// A request read from memory, its answer collected in memory.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* out, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, out);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* data, size_t size) override {
    out_.append(data, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool consumed_all() const { return pos_ == in_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

// The request FedServer is answering on this thread.
struct Fed {
  const RawRequest& request;
  std::string_view head;   // as received
  bool http10 = false;
  bool closes = false;     // the answer says "Connection: close"
};
thread_local Fed* fed = nullptr;

// Calls `field(line, name, value)` for each header line of `head`, `line`
// with its line end.
template <class Field>
void each_field(std::string_view head, Field&& field) {
  auto at = head.find('\n');
  while (at != std::string_view::npos && ++at < head.size()) {
    auto end = head.find('\n', at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
    at = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    field(line, line.substr(0, colon), trim_blanks(value));
  }
}

// What the library would misread in a head: the connection's persistence
// (it matches "close" and HTTP/1.0's "Keep-Alive" only as spelt so), and
// Range (it answers 416 before routing to values that must be ignored).
struct HeadFacts {
  bool http10 = false;
  bool persistent = true;
  bool has_range = false;
};

HeadFacts read_head(std::string_view head) {
  HeadFacts facts;
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  facts.http10 = line.ends_with(" HTTP/1.0");
  bool close = false, keep_alive = false;
  each_field(head, [&](std::string_view, std::string_view name, std::string_view value) {
    if (base::equal_ignoring_ascii_case(name, "range")) facts.has_range = true;
    if (!base::equal_ignoring_ascii_case(name, "connection")) return;
    while (!value.empty()) {
      auto comma = value.find(',');
      auto option = trim_blanks(value.substr(0, comma));
      close = close || base::equal_ignoring_ascii_case(option, "close");
      keep_alive = keep_alive || base::equal_ignoring_ascii_case(option, "keep-alive");
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  });
  facts.persistent = !close && (!facts.http10 || keep_alive);
  return facts;
}

// The request as the library is shown it: without its Range lines.
std::string without_range(const RawRequest& request) {
  std::string_view bytes = request.bytes, head = bytes.substr(0, request.head_size);
  std::string shown;
  shown.reserve(bytes.size());
  std::size_t kept = 0;
  each_field(head, [&](std::string_view line, std::string_view name, std::string_view) {
    if (!base::equal_ignoring_ascii_case(name, "range")) return;
    auto at = static_cast<std::size_t>(line.data() - bytes.data());
    shown.append(bytes.substr(kept, at - kept));
    kept = at + line.size();
  });
  shown.append(bytes.substr(kept));
  return shown;
}

// The library matches header names with ::tolower, which follows the
// thread's locale: under the user's Turkish one, "TRANSFER-ENCODING" would
// not be "Transfer-Encoding". It reads and answers under the C locale,
// which agrees on numbers with the process's (see framework/gtk_start.hpp).
class CLocaleOnThisThread {
 public:
  CLocaleOnThisThread() : previous_(c_locale() ? ::uselocale(c_locale()) : nullptr) {}
  ~CLocaleOnThisThread() {
    if (previous_) ::uselocale(previous_);
  }
  CLocaleOnThisThread(const CLocaleOnThisThread&) = delete;
  CLocaleOnThisThread& operator=(const CLocaleOnThisThread&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
  }
  locale_t previous_;
};

}  // namespace

FedServer::FedServer(const LoopbackLimits& limits) : keep_alive_(limits.keep_alive) {
  set_keep_alive_max_count(std::max<std::size_t>(limits.keep_alive_requests, 1));
  set_post_routing_handler([this](const httplib::Request&, httplib::Response& response) {
    if (!fed) return;
    if (base::equal_ignoring_ascii_case(response.get_header_value("Connection"), "close")) {
      fed->closes = true;
      response.headers.erase("Keep-Alive");
      return;
    }
    // An HTTP/1.0 client keeps the connection only when told so.
    if (fed->http10 && !response.has_header("Connection")) response.set_header("Connection", "keep-alive");
    auto found = response.headers.find("Keep-Alive");
    if (found == response.headers.end()) return;
    auto seconds = std::max<long long>(1, (keep_alive_.count() + 999) / 1000);
    found->second = "timeout=" + std::to_string(seconds) + ", max=" + std::to_string(fed->request.left);
  });
}

std::string_view FedServer::received_head() { return fed ? fed->head : std::string_view(); }

RawAnswer FedServer::answer(const RawRequest& request, const std::function<void(httplib::Request&)>& prepare) {
  std::string_view head = std::string_view(request.bytes).substr(0, request.head_size);
  auto facts = read_head(head);
  bool rewritten = facts.has_range || request.trailer_size > 0;
  std::string shown;
  if (rewritten) {
    shown = facts.has_range ? without_range(request) : request.bytes;
    // The library reads no trailer fields; the body is what the chunks hold.
    if (request.trailer_size > 0) shown.erase(shown.size() - 2 - request.trailer_size, request.trailer_size);
  }
  MemoryStream stream(rewritten ? std::string_view(shown) : std::string_view(request.bytes));
  Fed state{request, head, facts.http10};
  fed = &state;
  bool library_closes = false;  // its own reading of Connection; ours replaces it
  bool ok = false;
  {
    CLocaleOnThisThread c_locale;
    ok = process_request(stream, request.left == 0 || !facts.persistent, library_closes, [&](httplib::Request& r) {
      if (prepare) prepare(r);
    });
  }
  fed = nullptr;
  RawAnswer answer;
  // Bytes the library left unread would be taken for the next request.
  answer.keep_alive = ok && facts.persistent && request.left > 0 && !state.closes && stream.consumed_all() &&
                      !request.body_too_long && !request.framing_unknown;
  answer.bytes = stream.take();
  // The library tells a waiting client to go on once the body is already
  // here; the loop told it when it was time.
  constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  if (answer.bytes.starts_with(go_on)) answer.bytes.erase(0, go_on.size());
  return answer;
}

}  // namespace framework
