#include "framework/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>
#include <mutex>
#include <deque>
#include <string_view>
#include <vector>

#include "base/thread_pool.hpp"
#include "framework/http_head.hpp"

namespace framework {
namespace {

using Micros = std::int64_t;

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

// Edge-triggered: each descriptor is registered once for both directions,
// and what it reported since the last EAGAIN is kept here. Input that is
// not to be read yet wakes the loop once as it arrives, never again and
// again, and a connection costs nothing per turn unless it has news.
struct Connection {
  std::uint64_t id = 0;
  base::UniqueFd fd;
  Phase phase = Phase::reading;
  std::string in;
  bool continued = false;  // the client was told to send the buffered request's body
  bool peer_done = false;  // the client sent its last byte
  bool readable = true;    // input may be waiting (no EAGAIN since the last news)
  bool hung_up = false;    // the client's end of the stream was reported
  bool shut = false;       // our end of it was sent
  bool writable = true;
  std::size_t served = 0;
  std::string out;
  std::size_t out_pos = 0;
  std::optional<FilePart> file;
  bool keep_alive = false;
  Micros deadline = -1;  // none
};

// How far one go at sending an answer got.
enum class Sent { all, blocked, more, failed };

// Sends what the socket takes now of `out` from `out_pos`, then of the
// file part, up to `budget` bytes.
Sent send_some(int fd, const std::string& out, std::size_t& out_pos, std::optional<FilePart>& file, std::size_t budget,
               bool& progress) {
  while (budget > 0) {
    ssize_t sent;
    if (out_pos < out.size()) {
      // A head with a file part behind it leaves in the same segment.
      int more = file && file->length > 0 ? MSG_MORE : 0;
      sent = ::send(fd, out.data() + out_pos, std::min(out.size() - out_pos, budget), MSG_NOSIGNAL | more);
    } else if (file && file->length > 0) {
      // From the file to the socket, through no buffer of ours.
      auto offset = static_cast<off_t>(file->offset);
      sent = ::sendfile(fd, file->fd->get(), &offset, std::min<std::uint64_t>(file->length, budget));
      if (sent == 0) return Sent::failed;  // the file shrank: the promised length cannot be kept
    } else {
      return Sent::all;
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
      return Sent::failed;
    }
    progress = true;
    budget -= std::min(budget, static_cast<std::size_t>(sent));
    if (out_pos < out.size()) {
      out_pos += static_cast<std::size_t>(sent);
    } else {
      file->offset += static_cast<std::uint64_t>(sent);
      file->length -= static_cast<std::uint64_t>(sent);
    }
  }
  return Sent::more;
}

constexpr std::size_t write_budget = 4 * 1024 * 1024;  // then the other connections have their turn

// An answer as its worker left it: the worker sends what the socket takes
// at once, so the sending (and on loopback the receiving side's work
// with it) is spread over the workers; the loop sends the rest.
struct Done {
  std::uint64_t id;
  RawAnswer answer;
  std::size_t out_pos = 0;
  Sent sent = Sent::more;
  bool shut = false;  // all of it went, and the connection ends with it
};

// Event tags below the first connection's id.
constexpr std::uint64_t listener_tag = 1, stop_tag = 2, wake_tag = 3, first_id = 16;

Micros now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Deadlines kept per length in the order they were set, so each queue is
// in time order and setting one costs no search; an entry whose
// connection's deadline has since moved is dropped when it comes up.
struct Deadlines {
  struct Queue {
    Micros span;
    std::deque<std::pair<Micros, std::uint64_t>> due;  // (when, connection)
  };
  std::vector<Queue> queues;

  void add(Micros span, Micros when, std::uint64_t id) {
    auto queue = std::find_if(queues.begin(), queues.end(), [&](const Queue& q) { return q.span == span; });
    if (queue == queues.end()) queue = queues.insert(queues.end(), Queue{span, {}});
    queue->due.emplace_back(when, id);
  }
  // The earliest entry, perhaps a stale one; -1 for none.
  Micros next() const {
    Micros first = -1;
    for (const auto& queue : queues)
      if (!queue.due.empty() && (first < 0 || queue.due.front().first < first)) first = queue.due.front().first;
    return first;
  }
};

struct Loop {
  Loop(RawHandler h, const LoopbackLimits& l)
      : handler(std::move(h)), limits(l), poller(::epoll_create1(EPOLL_CLOEXEC)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pool(std::in_place, 1, std::max<std::size_t>(l.workers, 1), 5) {}
  ~Loop() {
    // A worker may still be handing in its answer: join them before
    // anything goes.
    pool.reset();
  }

  RawHandler handler;
  LoopbackLimits limits;
  base::UniqueFd poller, wake, listener;
  int stop_fd = -1;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;  // oldest first
  Deadlines deadlines;
  std::uint64_t next_id = first_id;
  std::size_t handling = 0;
  bool stopping = false;
  Micros accept_resumes = -1;  // while accepting is paused
  base::UniqueFd spare = spare_descriptor();  // held for the moment descriptors run out
  std::mutex done_mutex;
  std::vector<Done> done;  // answers the workers handed in
  std::vector<std::uint64_t> deferred;  // connections to write to at the end of this turn
  std::vector<std::function<void()>> to_hand_out;  // whole requests read this turn
  std::optional<base::ThreadPool> pool;  // joined first of all

  bool add(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }
  void change(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    ::epoll_ctl(poller.get(), EPOLL_CTL_MOD, fd, &event);
  }

  // Until stopped and every answer owed is written; no worker is busy then.
  void run() {
    std::vector<epoll_event> events(256);
    while (!(stopping && connections.empty() && handling == 0)) {
      take_answers();
      hand_out();
      int count = ::epoll_wait(poller.get(), events.data(), static_cast<int>(events.size()), wait_millis());
      if (count < 0 && errno != EINTR) break;
      // Finished answers go out ahead of any reading.
      take_answers();
      for (int i = 0; i < count; ++i) {
        auto tag = events[i].data.u64;
        if (tag == wake_tag) {
          std::uint64_t ignored;
          while (::read(wake.get(), &ignored, sizeof ignored) < 0 && errno == EINTR) {
          }
        } else if (tag == listener_tag) {
          if (listener) accept_some();
        } else if (tag == stop_tag) {
          if (!stopping) stop();
        } else if (auto found = connections.find(tag); found != connections.end()) {
          on_ready(*found->second, events[i].events);
        }
      }
      write_deferred();
      expire();
      hand_out();
    }
  }

  // Milliseconds to the next deadline, rounded up; -1 for none.
  int wait_millis() const {
    if (!deferred.empty()) return 0;
    Micros next = deadlines.next();
    if (accept_resumes >= 0 && (next < 0 || accept_resumes < next)) next = accept_resumes;
    if (next < 0) return -1;
    Micros left = next - now();
    return left <= 0 ? 0 : static_cast<int>(std::min<Micros>((left + 999) / 1000, 60'000));
  }

  void expire() {
    Micros at = now();
    if (accept_resumes >= 0 && at >= accept_resumes && listener) {
      resume_accepting();
      accept_some();
    }
    for (auto& queue : deadlines.queues)
      while (!queue.due.empty() && queue.due.front().first <= at) {
        auto [when, id] = queue.due.front();
        queue.due.pop_front();
        auto found = connections.find(id);
        if (found != connections.end() && found->second->deadline == when) close(*found->second);
      }
  }

  // `span` from now; -1 for none.
  void set_deadline(Connection& c, Micros span) {
    if (span < 0) {
      c.deadline = -1;
      return;
    }
    c.deadline = now() + span;
    deadlines.add(span, c.deadline, c.id);
  }

  // The requests of this turn go to the workers at one taking of their lock.
  void hand_out() {
    if (!to_hand_out.empty()) pool->post_all(std::exchange(to_hand_out, {}));
  }

  void take_answers() {
    std::vector<Done> ready;
    {
      std::lock_guard lock(done_mutex);
      if (done.empty()) return;
      ready.swap(done);
    }
    for (auto& answer : ready) answered(answer);
  }

  void hand_in(Done answer) {
    bool first;
    {
      std::lock_guard lock(done_mutex);
      first = done.empty();
      done.push_back(std::move(answer));
    }
    // One wake-up for however many answers pile up before the loop takes them.
    if (first) {
      std::uint64_t one = 1;
      while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  void close(Connection& c) {
    set_deadline(c, -1);
    connections.erase(c.id);  // `c` is gone, and closing its socket took it out of the poller
    if (accept_resumes >= 0 && listener) resume_accepting();  // a descriptor is free again
  }

  // Ends the connection without resetting it: an answer given before the
  // request's body was read still reaches the client, whose unread bytes
  // are drained for a short while first.
  void finish(Connection& c) {
    if (!c.shut) ::shutdown(c.fd.get(), SHUT_WR);
    c.shut = true;
    c.phase = Phase::closing;
    c.in.clear();
    set_deadline(c, 200'000);
    if (c.readable) drain(c);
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
    accept_resumes = now() + 100'000;
    change(listener.get(), listener_tag, 0);
  }
  void resume_accepting() {
    accept_resumes = -1;
    change(listener.get(), listener_tag, EPOLLIN);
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
      // client's acknowledgement of the one before. Set here, not on the
      // listener: a connection queued before that would not take it.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connections.size() >= limits.max_connections && !evict()) continue;  // closes the new one
      auto connection = std::make_unique<Connection>();
      auto& c = *connection;
      c.id = next_id++;
      c.fd = std::move(owned);
      if (!add(c.fd.get(), c.id, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) continue;
      connections.emplace(c.id, std::move(connection));
      set_deadline(c, micros(limits.keep_alive));
    }
  }

  void on_ready(Connection& c, std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.hung_up = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
    switch (c.phase) {
      case Phase::reading:
        if (c.readable) take_input(c);
        return;
      case Phase::writing:
        if (events & (EPOLLERR | EPOLLHUP)) return close(c);
        if (c.writable) write_some(c);
        return;
      case Phase::closing:
        if (c.readable) drain(c);
        return;
      case Phase::handling:
        return;  // news is kept for when it is wanted
    }
  }

  // Reads what the client sent past an answer given early, until it stops
  // or the short wait ends.
  void drain(Connection& c) {
    char sink[4096];
    ssize_t got = 0;
    for (int i = 0; i < 16 && (got = ::recv(c.fd.get(), sink, sizeof sink, 0)) > 0; ++i) {
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) c.readable = false;
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(c);
  }

  void take_input(Connection& c) {
    if (!read_some(c)) close(c);
  }

  // What a connection buffers: a head, a body and its framing.
  std::size_t room() const { return limits.max_head + limits.max_body + 4096; }

  // False when the connection must close.
  bool read_some(Connection& c) {
    while (c.readable && c.in.size() < room()) {
      char buffer[16 * 1024];
      std::size_t asked = std::min(sizeof buffer, room() - c.in.size());
      ssize_t got = ::recv(c.fd.get(), buffer, asked, 0);
      if (got > 0) {
        if (c.in.empty()) set_deadline(c, micros(limits.request_deadline));
        c.in.append(buffer, static_cast<std::size_t>(got));
        // Less than asked: the socket is empty now, and anything sent
        // later is news. Not so once the end was reported: that is read
        // as a 0 that would bring no news.
        if (static_cast<std::size_t>(got) < asked && !c.hung_up) {
          c.readable = false;
          break;
        }
        continue;
      }
      if (got == 0) {
        c.peer_done = true;
        c.readable = false;  // nothing more will come
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readable = false;
        break;
      }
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
    set_deadline(c, -1);
    ++handling;
    // While its request is handled, the loop neither closes the socket
    // nor writes to it: the worker may.
    to_hand_out.push_back([this, id = c.id, fd = c.fd.get(), request = std::move(request)] {
      Done answer{id, {}};
      try {
        answer.answer = handler(request);
      } catch (...) {
        answer.answer = RawAnswer{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}, false};
      }
      bool progress = false;
      answer.sent = send_some(fd, answer.answer.bytes, answer.out_pos, answer.answer.file, write_budget, progress);
      if (answer.sent == Sent::all) {
        answer.answer.file.reset();  // its descriptor is free as soon as the file has gone
        if (!answer.answer.keep_alive || request.left == 0) {
          ::shutdown(fd, SHUT_WR);
          answer.shut = true;
        }
      }
      hand_in(std::move(answer));
    });
    return true;
  }

  // Answers a request that cannot be taken at once, without the handler,
  // and closes the connection after.
  bool refuse(Connection& c, int status) {
    std::string_view reason = status == 431 ? "Request Header Fields Too Large" : status == 413 ? "Content Too Large" : "Bad Request";
    c.phase = Phase::writing;
    c.in.clear();
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.out_pos = 0;
    c.keep_alive = false;
    set_deadline(c, micros(limits.write_timeout));
    deferred.push_back(c.id);  // written once the reading that found it is over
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

  void answered(Done& answer) {
    --handling;
    auto found = connections.find(answer.id);
    if (found == connections.end()) return;
    auto& c = *found->second;
    ++c.served;
    c.phase = Phase::writing;
    c.out = std::move(answer.answer.bytes);
    c.out_pos = answer.out_pos;
    c.file = std::move(answer.answer.file);
    c.keep_alive = answer.answer.keep_alive && c.served < limits.keep_alive_requests;
    c.shut = answer.shut;
    if (answer.sent == Sent::all) return after_answer(c);
    if (answer.sent == Sent::failed) return close(c);
    set_deadline(c, micros(limits.write_timeout));
    // The worker's EAGAIN may be older than the news that the socket takes
    // more again: the flag is left as the loop saw it.
    if (c.writable) write_some(c);
  }

  // Writes what the socket takes now, and moves on when the answer is done.
  void write_some(Connection& c) {
    bool progress = false;
    switch (send_some(c.fd.get(), c.out, c.out_pos, c.file, write_budget, progress)) {
      case Sent::all: return after_answer(c);
      case Sent::failed: return close(c);
      case Sent::blocked:
        c.writable = false;
        break;
      case Sent::more:
        deferred.push_back(c.id);  // on the next turn
        break;
    }
    if (progress) set_deadline(c, micros(limits.write_timeout));
  }

  void after_answer(Connection& c) {
    c.out.clear();
    c.file.reset();
    // A client that has sent its last byte still has the requests it sent answered.
    if (!c.keep_alive || stopping || (c.peer_done && c.in.empty())) return finish(c);
    c.phase = Phase::reading;
    set_deadline(c, micros(c.in.empty() ? limits.keep_alive : limits.request_deadline));
    // A request sent right behind the last one.
    if (c.readable) return take_input(c);
    if (!c.in.empty() && !next_request(c) && c.phase == Phase::reading) close(c);
  }

  // Writes what was left for later: refusals found while reading, and
  // answers that used up their budget (one more turn each, so one large
  // answer cannot hold the others up).
  void write_deferred() {
    std::vector<std::uint64_t> ids;
    ids.swap(deferred);
    for (auto id : ids)
      if (auto found = connections.find(id); found != connections.end() && found->second->phase == Phase::writing)
        write_some(*found->second);
  }

  void stop() {
    stopping = true;
    ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, stop_fd, nullptr);  // it would stay ready
    listener.reset();
    accept_resumes = -1;
    // Requests being handled are answered; the rest are closed.
    std::vector<Connection*> idle;
    for (auto& [id, connection] : connections)
      if (connection->phase != Phase::handling) idle.push_back(connection.get());
    for (auto* connection : idle) close(*connection);
  }
};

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
// EPIPE error on the loop's thread and on its workers (started from it,
// they keep its mask), not a signal, whether or not the process ignores
// SIGPIPE. One raised on the loop's thread is taken before the mask returns.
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
  loop.stop_fd = stop;
  if (!loop.poller || !loop.wake || !loop.add(loop.wake.get(), wake_tag, EPOLLIN) ||
      !loop.add(loop.listener.get(), listener_tag, EPOLLIN) || !loop.add(stop, stop_tag, EPOLLIN))
    return base::fail("The loopback server could not start: " + base::last_os_error());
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
