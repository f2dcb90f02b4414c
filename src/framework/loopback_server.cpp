#include "framework/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>
#include <string_view>
#include <vector>

#include "base/thread_pool.hpp"
#include "framework/http_head.hpp"

namespace framework {
namespace {

using Micros = gint64;

Micros micros(std::chrono::milliseconds span) { return static_cast<Micros>(span.count()) * 1000; }

// How much of the buffered bytes makes the next request.
struct Frame {
  enum class Kind { more, whole, refuse } kind = Kind::more;
  std::size_t size = 0, head_size = 0;
  bool too_long = false, unknown = false;
  int refusal = 0;               // the status a refused request is answered with
  bool continue_wanted = false;  // the client waits to be told to send the body
  std::size_t trailer = 0;       // a chunked body's trailer fields, before its last CRLF
};

Frame whole(std::size_t size, std::size_t head_size, bool too_long = false, bool unknown = false) {
  return Frame{Frame::Kind::whole, size, head_size, too_long, unknown};
}

Frame refused(int status) {
  Frame frame{Frame::Kind::refuse};
  frame.refusal = status;
  return frame;
}

// Where the head ends (past its empty line), or 0 while it is not whole.
// Its lines end in CRLF: a NUL, a CR not before an LF, or an LF not after
// a CR (a bare LF line end) makes the head unreadable wherever it stands,
// since the checks compare its lines exactly.
struct HeadEnd {
  std::size_t size = 0;
  bool unreadable = false;
};
HeadEnd find_head_end(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\0' || (c == '\r' && i + 1 < data.size() && data[i + 1] != '\n') || (c == '\n' && (i == 0 || data[i - 1] != '\r')))
      return {0, true};
    if (c == '\n' && i >= 3 && data[i - 2] == '\n') return {i + 1, false};
  }
  return {};
}

// A chunked body after the head: whole when its last chunk and trailer
// are in; a body past the limit ends the request at once.
Frame frame_chunked(std::string_view data, std::size_t head, const LoopbackLimits& limits) {
  constexpr std::size_t longest_line = 1024;
  std::size_t pos = head, total = 0;
  for (;;) {
    auto end = data.find("\r\n", pos);
    if (end == std::string_view::npos)
      return data.size() - pos > longest_line ? whole(data.size(), head, false, true) : Frame{Frame::Kind::more};
    auto size_text = trim_blanks(data.substr(pos, end - pos).substr(0, data.substr(pos, end - pos).find(';')));
    std::uint64_t size = 0;
    auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || parsed.ec != std::errc() || parsed.ptr != size_text.data() + size_text.size())
      return whole(data.size(), head, false, true);
    pos = end + 2;
    if (size == 0) {  // the trailer, up to an empty line
      std::size_t trailer = pos;
      for (;;) {
        auto line_end = data.find("\r\n", pos);
        if (line_end == std::string_view::npos)
          return data.size() - pos > limits.max_head ? whole(data.size(), head, false, true) : Frame{Frame::Kind::more};
        if (line_end == pos) {
          auto frame = whole(pos + 2, head);
          frame.trailer = pos - trailer;
          return frame;
        }
        pos = line_end + 2;
      }
    }
    if (size > limits.max_body || total + size > limits.max_body) return whole(head, head, true);
    total += size;
    if (data.size() < pos + size + 2) return Frame{Frame::Kind::more};
    if (data.substr(pos + size, 2) != "\r\n") return whole(data.size(), head, false, true);
    pos += size + 2;
  }
}

Frame frame_request(std::string_view data, const LoopbackLimits& limits) {
  auto end = find_head_end(data.substr(0, limits.max_head));
  if (end.unreadable) return refused(400);
  if (end.size == 0) return data.size() >= limits.max_head ? refused(431) : Frame{};
  std::size_t head = end.size;
  auto headers = RequestHeaders::parse(data.substr(0, head));
  // A head whose lines cannot be read exactly tells no body's length.
  if (headers.malformed()) return whole(head, head, false, true);
  auto expect = headers.first("expect");
  bool waits = expect && equal_ignoring_case(*expect, "100-continue") && data.substr(0, data.find("\r\n")).ends_with(" HTTP/1.1");
  if (auto encoding = headers.first("transfer-encoding")) {
    if (headers.count("transfer-encoding") == 1 && equal_ignoring_case(*encoding, "chunked")) {
      auto frame = frame_chunked(data, head, limits);
      frame.continue_wanted = waits && frame.kind == Frame::Kind::more;
      return frame;
    }
    return whole(head, head, false, true);
  }
  auto length = headers.first("content-length");
  if (!length) return whole(head, head);
  std::uint64_t declared = 0;
  auto parsed = std::from_chars(length->data(), length->data() + length->size(), declared);
  bool digits = !length->empty() && std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (headers.count("content-length") > 1 || !digits) return whole(head, head, false, true);
  if (parsed.ec == std::errc::result_out_of_range || declared > limits.max_body) return whole(head, head, true);
  if (data.size() < head + declared) {
    Frame frame{Frame::Kind::more};
    frame.continue_wanted = waits;
    return frame;
  }
  return whole(head + declared, head);
}

// ---- the loop ----------------------------------------------------------------

enum class Phase { reading, handling, writing, closing };

struct Loop;
struct Connection;

// A connection's source: its descriptor and its deadline as the ready time.
struct Watch {
  GSource source;
  Loop* loop;
  Connection* connection;
  gpointer tag;
};

struct Connection {
  std::uint64_t id = 0;
  base::UniqueFd fd;
  Watch* watch = nullptr;
  Phase phase = Phase::reading;
  std::string in;
  bool continued = false;  // the client was told to send the buffered request's body
  bool peer_done = false;  // the client sent its last byte
  std::size_t served = 0;
  std::string out;
  std::size_t out_pos = 0;
  std::optional<FilePart> file;
  bool keep_alive = false;
};

struct Done {
  Loop* loop;
  std::uint64_t id;
  RawAnswer answer;
};

gboolean dispatch_watch(GSource* source, GSourceFunc, gpointer);

GSourceFuncs watch_funcs = {nullptr, nullptr, dispatch_watch, nullptr, nullptr, nullptr};

struct Loop {
  Loop(RawHandler h, const LoopbackLimits& l)
      : handler(std::move(h)), limits(l), context(g_main_context_new()),
        pool(std::in_place, 1, std::max<std::size_t>(l.workers, 1), 5) {}
  ~Loop() {
    // A worker may still be letting go of the source that carried its
    // answer into the context: join them before anything goes.
    pool.reset();
    for (auto& [id, connection] : connections) drop_watch(*connection);
    if (listen_source) {
      g_source_destroy(listen_source);
      g_source_unref(listen_source);
    }
    if (stop_source) {
      g_source_destroy(stop_source);
      g_source_unref(stop_source);
    }
    g_main_context_unref(context);
  }

  RawHandler handler;
  LoopbackLimits limits;
  GMainContext* context;
  base::UniqueFd listener;
  GSource* listen_source = nullptr;
  gpointer listen_tag = nullptr;
  GSource* stop_source = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;  // oldest first
  std::uint64_t next_id = 0;
  std::size_t handling = 0;
  bool stopping = false;
  bool accept_paused = false;
  base::UniqueFd spare = spare_descriptor();  // held for the moment descriptors run out
  std::optional<base::ThreadPool> pool;  // joined first of all

  // Until stopped and every answer owed is written; no worker is busy then.
  void run() {
    while (!(stopping && connections.empty() && handling == 0)) g_main_context_iteration(context, TRUE);
  }

  // No events: the descriptor is not polled at all (poll would still
  // report a hang-up).
  void watch(Connection& c, GIOCondition events, Micros deadline) {
    auto* source = &c.watch->source;
    if (events == 0 && c.watch->tag) {
      g_source_remove_unix_fd(source, c.watch->tag);
      c.watch->tag = nullptr;
    } else if (events != 0 && !c.watch->tag) {
      c.watch->tag = g_source_add_unix_fd(source, c.fd.get(), events);
    } else if (events != 0) {
      g_source_modify_unix_fd(source, c.watch->tag, events);
    }
    g_source_set_ready_time(source, deadline);
  }

  static void drop_watch(Connection& c) {
    if (!c.watch) return;
    g_source_destroy(&c.watch->source);
    g_source_unref(&c.watch->source);
    c.watch = nullptr;
  }

  void close(Connection& c) {
    drop_watch(c);
    connections.erase(c.id);  // `c` is gone
    if (accept_paused && listen_source) resume_accepting();  // a descriptor is free again
  }

  // Ends the connection without resetting it: an answer given before the
  // request's body was read still reaches the client, whose unread bytes
  // are drained for a short while first.
  void finish(Connection& c) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::closing;
    c.in.clear();
    watch(c, G_IO_IN, g_get_monotonic_time() + 200'000);
  }

  // Closes the oldest connection that has not sent a whole request, a
  // head that announces a body never sent as much as silence; never one
  // whose request is being answered.
  bool evict() {
    for (auto& [id, connection] : connections)
      if (connection->phase == Phase::closing || connection->phase == Phase::reading) {
        close(*connection);
        return true;
      }
    return false;
  }

  void pause_accepting() {
    accept_paused = true;
    g_source_modify_unix_fd(listen_source, listen_tag, static_cast<GIOCondition>(0));
    g_source_set_ready_time(listen_source, g_get_monotonic_time() + 100'000);
  }
  void resume_accepting() {
    accept_paused = false;
    g_source_modify_unix_fd(listen_source, listen_tag, G_IO_IN);
    g_source_set_ready_time(listen_source, -1);
  }
  // Out of descriptors, accept fails whether or not anyone waits, so the
  // spare is given up to find out: a waiting connection takes its place
  // and the oldest unfinished one gives way to it, or, when none can, the
  // waiting one is closed (EMFILE). EAGAIN when nobody waits.
  int accept_on_spare() {
    if (!spare) spare = spare_descriptor();
    if (!spare) return errno = EMFILE, -1;
    spare.reset();
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int error = errno;
    if (fd >= 0 && !evict()) {
      ::close(fd);
      fd = -1;
      error = EMFILE;
    }
    spare = spare_descriptor();
    errno = error;
    return fd;
  }
  static base::UniqueFd spare_descriptor() {
    auto fd = base::UniqueFd::open("/dev/null", O_RDONLY);
    return fd ? std::move(*fd) : base::UniqueFd();
  }

  // A batch small enough that a connection accepted is read before the
  // others accepted after it have made it the oldest.
  void accept_some() {
    std::size_t batch = std::clamp<std::size_t>(limits.max_connections / 4, 1, 256);
    for (std::size_t i = 0; i < batch; ++i) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) fd = accept_on_spare();
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == ENOBUFS || errno == ENOMEM) {
          if (evict()) continue;
          pause_accepting();  // until a connection closes, or a while
        } else if (errno == EMFILE || errno == ENFILE) {
          pause_accepting();
        }
        return;
      }
      base::UniqueFd owned(fd);
      // An answer's parts go out as written, not held back for the
      // client's acknowledgement of the one before.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connections.size() >= limits.max_connections && !evict()) continue;  // closes the new one
      auto connection = std::make_unique<Connection>();
      auto& c = *connection;
      c.id = ++next_id;
      c.fd = std::move(owned);
      c.watch = reinterpret_cast<Watch*>(g_source_new(&watch_funcs, sizeof(Watch)));
      c.watch->loop = this;
      c.watch->connection = &c;
      c.watch->tag = g_source_add_unix_fd(&c.watch->source, c.fd.get(), G_IO_IN);
      g_source_set_ready_time(&c.watch->source, g_get_monotonic_time() + micros(limits.keep_alive));
      g_source_attach(&c.watch->source, context);
      connections.emplace(c.id, std::move(connection));
    }
  }

  bool late(const Connection& c) const {
    Micros deadline = g_source_get_ready_time(&c.watch->source);
    return deadline >= 0 && g_get_monotonic_time() >= deadline;
  }

  void on_ready(Connection& c, GIOCondition ready) {
    switch (c.phase) {
      case Phase::reading:
        if (ready && !read_some(c)) return close(c);
        if (c.phase == Phase::reading && late(c)) return close(c);
        return;
      case Phase::writing:
        if (ready & (G_IO_ERR | G_IO_HUP)) return close(c);
        if (ready && !write_some(c)) return;  // closed, or done and moved on
        if (late(c)) return close(c);
        return;
      case Phase::closing: {
        char sink[4096];
        ssize_t got = 0;
        for (int i = 0; i < 16 && (got = ::recv(c.fd.get(), sink, sizeof sink, 0)) > 0; ++i) {
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || late(c)) return close(c);
        return;
      }
      case Phase::handling:
        return;
    }
  }

  // What a connection buffers: a head, a body and its framing.
  std::size_t room() const { return limits.max_head + limits.max_body + 4096; }

  // False when the connection must close.
  bool read_some(Connection& c) {
    while (c.in.size() < room()) {
      char buffer[16 * 1024];
      ssize_t got = ::recv(c.fd.get(), buffer, std::min(sizeof buffer, room() - c.in.size()), 0);
      if (got > 0) {
        if (c.in.empty()) g_source_set_ready_time(&c.watch->source, g_get_monotonic_time() + micros(limits.request_deadline));
        c.in.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) {
        c.peer_done = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    return next_request(c) || c.phase != Phase::reading;
  }

  // Hands a whole buffered request to a worker. False when nothing can
  // come of the connection any more.
  bool next_request(Connection& c) {
    auto frame = frame_request(c.in, limits);
    if (frame.kind == Frame::Kind::refuse) return refuse(c, frame.refusal);
    if (frame.kind == Frame::Kind::more) {
      // A full buffer that holds no whole request never will.
      if (c.in.size() >= room()) return refuse(c, 413);
      if (frame.continue_wanted && !c.continued && !tell_to_continue(c)) return false;
      return !c.peer_done;
    }
    c.continued = false;
    RawRequest request;
    request.bytes = c.in.substr(0, frame.size);
    request.head_size = frame.head_size;
    request.body_too_long = frame.too_long;
    request.framing_unknown = frame.unknown;
    request.trailer_size = frame.trailer;
    request.left = limits.keep_alive_requests - c.served - 1;
    c.in.erase(0, frame.size);
    c.phase = Phase::handling;
    watch(c, static_cast<GIOCondition>(0), -1);
    ++handling;
    pool->post([this, id = c.id, request = std::move(request)] {
      RawAnswer answer;
      try {
        answer = handler(request);
      } catch (...) {
        answer = RawAnswer{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}, false};
      }
      // Ahead of reading and accepting: a loop kept busy by other
      // connections still writes a finished answer at its next turn.
      GSource* idle = g_idle_source_new();
      g_source_set_priority(idle, G_PRIORITY_HIGH);
      g_source_set_callback(
          idle,
          [](gpointer data) -> gboolean {
            auto* done = static_cast<Done*>(data);
            done->loop->answered(done->id, std::move(done->answer));
            return G_SOURCE_REMOVE;
          },
          new Done{this, id, std::move(answer)}, [](gpointer data) { delete static_cast<Done*>(data); });
      g_source_attach(idle, context);
      g_source_unref(idle);
    });
    return true;
  }

  // Answers a request that cannot be taken at once, without the handler,
  // and closes the connection after. Written on the next turn, when the
  // socket is writable.
  bool refuse(Connection& c, int status) {
    std::string_view reason = status == 431 ? "Request Header Fields Too Large" : status == 413 ? "Content Too Large" : "Bad Request";
    c.phase = Phase::writing;
    c.in.clear();
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.out_pos = 0;
    c.keep_alive = false;
    watch(c, G_IO_OUT, g_get_monotonic_time() + micros(limits.write_timeout));
    return true;
  }

  // An HTTP/1.1 client may wait to be told before sending a body. False
  // when only part of the interim answer went (the stream is broken); a
  // full socket takes none, and the client sends after its own wait.
  bool tell_to_continue(Connection& c) {
    constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    c.continued = true;
    ssize_t sent;
    do {
      sent = ::send(c.fd.get(), go_on.data(), go_on.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(go_on.size()) || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void answered(std::uint64_t id, RawAnswer answer) {
    --handling;
    auto found = connections.find(id);
    if (found == connections.end()) return;
    auto& c = *found->second;
    ++c.served;
    c.phase = Phase::writing;
    c.out = std::move(answer.bytes);
    c.out_pos = 0;
    c.file = std::move(answer.file);
    c.keep_alive = answer.keep_alive && c.served < limits.keep_alive_requests;
    watch(c, G_IO_OUT, g_get_monotonic_time() + micros(limits.write_timeout));
    write_some(c);
  }

  // Writes what the socket takes now. False when the connection was
  // closed or its answer is done (and it moved on).
  bool write_some(Connection& c) {
    bool progress = false;
    std::size_t budget = 4 * 1024 * 1024;  // then let the other connections have their turn
    while (budget > 0) {
      ssize_t sent;
      if (c.out_pos < c.out.size()) {
        sent = ::send(c.fd.get(), c.out.data() + c.out_pos, std::min(c.out.size() - c.out_pos, budget), MSG_NOSIGNAL);
      } else if (c.file && c.file->length > 0) {
        // From the file to the socket, through no buffer of ours.
        auto offset = static_cast<off_t>(c.file->offset);
        sent = ::sendfile(c.fd.get(), c.file->fd->get(), &offset, std::min<std::uint64_t>(c.file->length, budget));
        if (sent == 0) {  // the file shrank: the promised length cannot be kept
          close(c);
          return false;
        }
      } else {
        after_answer(c);
        return false;
      }
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close(c);
        return false;
      }
      progress = true;
      budget -= std::min(budget, static_cast<std::size_t>(sent));
      if (c.out_pos < c.out.size()) {
        c.out_pos += static_cast<std::size_t>(sent);
      } else {
        c.file->offset += static_cast<std::uint64_t>(sent);
        c.file->length -= static_cast<std::uint64_t>(sent);
      }
    }
    if (progress) g_source_set_ready_time(&c.watch->source, g_get_monotonic_time() + micros(limits.write_timeout));
    return true;
  }

  void after_answer(Connection& c) {
    c.out.clear();
    c.file.reset();
    // A client that has sent its last byte still has the requests it sent answered.
    if (!c.keep_alive || stopping || (c.peer_done && c.in.empty())) return finish(c);
    c.phase = Phase::reading;
    watch(c, G_IO_IN, g_get_monotonic_time() + micros(c.in.empty() ? limits.keep_alive : limits.request_deadline));
    // A request sent right behind the last one.
    if (!c.in.empty() && !next_request(c)) {
      if (c.phase == Phase::reading) close(c);
    }
  }

  void stop() {
    stopping = true;
    g_source_destroy(stop_source);  // it would stay ready
    g_source_unref(stop_source);
    stop_source = nullptr;
    if (listen_source) {
      g_source_destroy(listen_source);
      g_source_unref(listen_source);
      listen_source = nullptr;
    }
    listener.reset();
    // Requests being handled are answered; the rest are closed.
    std::vector<Connection*> idle;
    for (auto& [id, connection] : connections)
      if (connection->phase != Phase::handling) idle.push_back(connection.get());
    for (auto* connection : idle) close(*connection);
  }
};

gboolean dispatch_watch(GSource* source, GSourceFunc, gpointer) {
  auto* watch = reinterpret_cast<Watch*>(source);
  auto ready = watch->tag ? g_source_query_unix_fd(source, watch->tag) : static_cast<GIOCondition>(0);
  watch->loop->on_ready(*watch->connection, ready);
  return G_SOURCE_CONTINUE;
}

gboolean dispatch_plain(GSource*, GSourceFunc callback, gpointer data) { return callback ? callback(data) : G_SOURCE_CONTINUE; }
GSourceFuncs plain_funcs = {nullptr, nullptr, dispatch_plain, nullptr, nullptr, nullptr};

GSource* plain_source(GMainContext* context, int fd, GIOCondition events, gpointer* tag, GSourceFunc callback, gpointer data) {
  GSource* source = g_source_new(&plain_funcs, sizeof(GSource));
  *tag = g_source_add_unix_fd(source, fd, events);
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  return source;
}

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

// sendfile has no MSG_NOSIGNAL: while serving, a client gone mid-file is an
// EPIPE error on this thread, not a signal, whether or not the process
// ignores SIGPIPE. One raised meanwhile is taken before the mask returns.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalBlocked() {
    timespec none{};
    if (!sigismember(&old_, SIGPIPE))
      while (::sigtimedwait(&pipe_, nullptr, &none) > 0) {
      }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t pipe_{}, old_{};
};

}  // namespace

base::Status serve(base::UniqueFd listener, int stop, RawHandler handler, LoopbackLimits limits) {
  PipeSignalBlocked no_pipe_signal;  // before the loop's workers start: they keep the mask
  Loop loop(std::move(handler), limits);
  loop.listener = std::move(listener);
  loop.listen_source = plain_source(
      loop.context, loop.listener.get(), G_IO_IN, &loop.listen_tag,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Loop*>(data);
        if (self->accept_paused) self->resume_accepting();
        self->accept_some();
        return G_SOURCE_CONTINUE;
      },
      &loop);
  gpointer stop_tag = nullptr;
  loop.stop_source = plain_source(
      loop.context, stop, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &stop_tag,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Loop*>(data);
        if (!self->stopping) self->stop();
        return G_SOURCE_CONTINUE;
      },
      &loop);
  loop.run();
  return {};
}

namespace {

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
    if (equal_ignoring_case(name, "range")) facts.has_range = true;
    if (!equal_ignoring_case(name, "connection")) return;
    while (!value.empty()) {
      auto comma = value.find(',');
      auto option = trim_blanks(value.substr(0, comma));
      close = close || equal_ignoring_case(option, "close");
      keep_alive = keep_alive || equal_ignoring_case(option, "keep-alive");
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
    if (!equal_ignoring_case(name, "range")) return;
    auto at = static_cast<std::size_t>(line.data() - bytes.data());
    shown.append(bytes.substr(kept, at - kept));
    kept = at + line.size();
  });
  shown.append(bytes.substr(kept));
  return shown;
}

}  // namespace

FedServer::FedServer(const LoopbackLimits& limits) : keep_alive_(limits.keep_alive) {
  set_keep_alive_max_count(limits.keep_alive_requests);
  set_post_routing_handler([this](const httplib::Request&, httplib::Response& response) {
    if (!fed) return;
    if (equal_ignoring_case(response.get_header_value("Connection"), "close")) {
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
  bool ok = process_request(stream, request.left == 0 || !facts.persistent, library_closes, [&](httplib::Request& r) {
    if (prepare) prepare(r);
  });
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

base::Result<LoopbackListener> listen_on_loopback() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(base::last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return base::fail(base::last_os_error());
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::fail(base::last_os_error());
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return base::fail(base::last_os_error());
  return LoopbackListener{std::move(fd), ntohs(address.sin_port)};
}

}  // namespace framework
