#include "framework/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/thread_pool.hpp"
#include "framework/answer_hand_off.hpp"
#include "framework/http_framing.hpp"
#include "framework/socket_send.hpp"

namespace framework {
namespace {

using Micros = std::int64_t;

Micros micros(std::chrono::milliseconds span) { return static_cast<Micros>(span.count()) * 1000; }

// A worker owns the socket while handling a request (and sending what the
// socket takes of its answer at once), and a file thread while making an
// answer from a file or sending a file part: the loop neither writes to it
// nor closes it then, but at the end of a stop's grace.
enum class Phase { reading, handling, writing, sending, closing };

// Edge-triggered: each descriptor is registered once for both directions,
// and what it reported since the last EAGAIN is kept here. Input that is
// not to be read yet wakes the loop once as it arrives, never again and
// again, and a connection costs nothing per turn unless it has news.
struct Connection {
  std::uint64_t id = 0;
  std::shared_ptr<base::UniqueFd> fd;  // shared with the thread that has it, which may outlive the loop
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
  std::size_t unsent = unsent_unknown;  // answer bytes queued in the socket at the last look
  Micros progress_at = 0;   // closing: when the client last took bytes
  Micros linger_ends = 0;   // closing: the latest it may last
};

// Threads for files: as many at once as there are workers, and past
// them, work that has waited this long gets a thread of its own (one for
// each connection at the most, which has one such wait at a time). So a
// file that hangs holds only its own connection, never a request's worker
// nor another file's answer, and quick answers do not crowd the cores.
// They come as wanted and go soon after.
constexpr std::chrono::milliseconds file_stall{50};
constexpr int file_thread_idle_seconds = 2;

// A close after an answer waits this long at least, and then until the
// answer has left, for the client to take it before any reset could.
constexpr Micros linger_tick = 200'000;
constexpr Micros longest_linger = 30'000'000;
// After a stop, answers in flight have this long in all.
constexpr Micros stop_grace = 2'000'000;

RawAnswer server_error() {
  return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}, false};
}

// Work for a worker, and the connection it is for.
struct Job {
  std::uint64_t id;
  bool request;   // else a file part to send
  bool on_files;  // for a thread for files, else for a request's worker
  std::function<void()> work;
  // A file part's answer, shared with `work`: when no thread can be
  // started for it, its file is taken back from here.
  std::shared_ptr<Done> part;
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
      : handler(std::make_shared<const RawHandler>(std::move(h))), limits(l), poller(::epoll_create1(EPOLL_CLOEXEC)),
        pool(std::in_place, 1, std::max<std::size_t>(l.workers, 1), 5),
        files(base::ThreadPool::unjoined(std::max<std::size_t>(l.workers, 1), std::max<std::size_t>(l.max_connections, 1),
                                         file_thread_idle_seconds, file_stall)) {
    mailbox->set_files(files);
  }
  ~Loop() {
    // Not even at its end does the loop's thread close a file.
    for (auto& [id, connection] : connections) let_go(connection->file);
    for (auto& job : to_hand_out)
      if (job.part) let_go(job.part->answer.file);
    mailbox->close();
    // A worker may still be handing in its answer: join them before
    // anything goes. A thread for files is not waited for: a read or a
    // close may never return, and it shares what it touches.
    pool.reset();
    close_on_files(files.get(), std::move(to_let_go));
    files.reset();
  }

  std::shared_ptr<const RawHandler> handler;  // shared with the threads for files
  LoopbackLimits limits;
  base::UniqueFd poller, listener;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  int stop_fd = -1;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;  // oldest first
  Deadlines deadlines;
  std::uint64_t next_id = first_id;
  std::size_t with_workers = 0;  // connections a worker owns
  bool stopping = false;
  Micros grace_ends = -1;  // after a stop, until the rest are closed
  bool grace_over = false;
  Micros accept_resumes = -1;  // while accepting is paused
  base::UniqueFd spare = spare_descriptor();  // held for the moment descriptors run out
  std::vector<std::uint64_t> deferred;  // connections to write to at the end of this turn
  std::vector<Job> to_hand_out;  // whole requests read, and file parts to send, this turn
  std::vector<std::shared_ptr<base::UniqueFd>> to_let_go;  // files' descriptors done with this turn
  std::optional<base::ThreadPool> pool;  // for requests; joined first of all
  std::shared_ptr<base::ThreadPool> files;  // for answers made from files, and file parts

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

  // Until stopped and every answer owed is written, or the grace after the
  // stop is over; no worker is busy then, but perhaps a thread for files.
  void run() {
    std::vector<epoll_event> events(256);
    while (!(stopping && connections.empty() && (with_workers == 0 || grace_over))) {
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
          while (::read(mailbox->wake.get(), &ignored, sizeof ignored) < 0 && errno == EINTR) {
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
    if (grace_ends >= 0 && (next < 0 || grace_ends < next)) next = grace_ends;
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
    if (grace_ends >= 0 && at >= grace_ends) return end_grace();
    // Gathered first: a connection given more time adds to the queues.
    std::vector<std::uint64_t> due;
    for (auto& queue : deadlines.queues)
      while (!queue.due.empty() && queue.due.front().first <= at) {
        auto [when, id] = queue.due.front();
        queue.due.pop_front();
        auto found = connections.find(id);
        if (found != connections.end() && found->second->deadline == when) due.push_back(id);
      }
    for (auto id : due)
      if (auto found = connections.find(id); found != connections.end()) timed_out(*found->second, at);
  }

  // A deadline passed. Writing, the client has until the write timeout to
  // take some of what the socket holds: the kernel reports the socket
  // writable only once a large share of it has gone, and a steady slow
  // reader takes less than that in the time. Closing, the connection ends
  // once the answer has left.
  void timed_out(Connection& c, Micros at) {
    if (c.phase == Phase::writing) {
      auto unsent = unsent_bytes(c.fd->get());
      if (unsent == unsent_unknown || (c.unsent != unsent_unknown && unsent >= c.unsent)) return close(c);
      c.unsent = unsent;
      return set_deadline(c, micros(limits.write_timeout));
    }
    if (c.phase != Phase::closing) return close(c);
    if (c.readable && !drain(c)) return;
    auto unsent = unsent_bytes(c.fd->get());
    if (unsent == 0 || unsent == unsent_unknown || at >= c.linger_ends) return close(c);
    if (c.unsent == unsent_unknown || unsent < c.unsent) {
      c.unsent = unsent;
      c.progress_at = at;
    } else if (at - c.progress_at >= micros(limits.write_timeout)) {
      return close(c);
    }
    set_deadline(c, linger_tick);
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

  // The work of this turn goes to the pools at one taking of each lock.
  // A request no worker can be started for is answered 503, and a file
  // part no thread can be started for ends its connection. The files the
  // loop is done with go last: their last close may wait on a share.
  void hand_out() {
    if (!to_hand_out.empty()) {
      auto jobs = std::exchange(to_hand_out, {});
      auto files_from = std::stable_partition(jobs.begin(), jobs.end(), [](const Job& job) { return !job.on_files; });
      post(*pool, jobs.begin(), files_from);
      post(*files, files_from, jobs.end());
    }
    if (!to_let_go.empty()) close_on_files(files.get(), std::exchange(to_let_go, {}));
  }
  void post(base::ThreadPool& threads, std::vector<Job>::iterator first, std::vector<Job>::iterator last) {
    if (first == last) return;
    std::vector<std::function<void()>> work;
    work.reserve(static_cast<std::size_t>(last - first));
    for (auto job = first; job != last; ++job) work.push_back(std::move(job->work));
    for (auto job = first + static_cast<std::ptrdiff_t>(threads.post_all(std::move(work))); job != last; ++job) {
      --with_workers;
      auto found = connections.find(job->id);
      if (found == connections.end()) continue;
      if (job->request) {
        refuse(*found->second, 503);
      } else {
        let_go(job->part->answer.file);
        close(*found->second);
      }
    }
  }

  void take_answers() {
    for (auto& answer : mailbox->take()) {
      answered(answer);
      let_go(answer.answer.file);  // its connection is gone
    }
  }

  // The loop never closes a file's descriptor: its close may wait on a
  // share. It goes to a thread for files with the turn's work.
  void let_go(std::optional<FilePart>& file) { take_descriptor(file, to_let_go); }

  void close(Connection& c) {
    set_deadline(c, -1);
    let_go(c.file);
    // A thread that still has the socket keeps it open, and in the poller.
    if (c.fd.use_count() > 1) ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, c.fd->get(), nullptr);
    connections.erase(c.id);  // `c` is gone, and closing its socket took it out of the poller
    if (accept_resumes >= 0 && listener) resume_accepting();  // a descriptor is free again
  }

  // Ends the connection without resetting it. A close with unread input
  // resets the connection, and the reset throws away what the socket still
  // holds of the answers: so the client's input is read and dropped until
  // it ends its side, or the answer has left and a short while has passed
  // (or the client takes nothing for the write timeout).
  void finish(Connection& c) {
    if (!c.shut) ::shutdown(c.fd->get(), SHUT_WR);
    c.shut = true;
    c.phase = Phase::closing;
    c.in.clear();
    c.unsent = unsent_unknown;
    c.progress_at = now();
    c.linger_ends = c.progress_at + longest_linger;
    set_deadline(c, linger_tick);
    if (accept_resumes >= 0 && listener) resume_accepting();  // it can give way to one waiting
    if (c.readable) drain(c);
  }

  // Closes the oldest connection that has not sent a whole request, a
  // head that announces a body never sent as much as silence, or that
  // lingers with nothing of its answer left to go; failing those, the
  // oldest still lingering. Never one whose request is being answered.
  bool evict() {
    Connection* lingering = nullptr;
    for (auto& [id, connection] : connections) {
      auto& c = *connection;
      if (c.phase == Phase::reading || (c.phase == Phase::closing && unsent_bytes(c.fd->get()) == 0)) {
        close(c);
        return true;
      }
      if (c.phase == Phase::closing && !lingering) lingering = &c;
    }
    if (lingering) close(*lingering);
    return lingering;
  }

  bool can_give_way() const {
    return std::any_of(connections.begin(), connections.end(), [](const auto& entry) {
      return entry.second->phase == Phase::reading || entry.second->phase == Phase::closing;
    });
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
  // waiting one is closed (EMFILE). EAGAIN when nobody waits. While none
  // can give way but a worker is finishing an answer, whose connection will
  // soon close or linger, a waiting one is left in the listener's queue
  // for that (EMFILE, and accepting pauses).
  int accept_on_spare() {
    if (with_workers > 0 && !can_give_way()) return errno = EMFILE, -1;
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
      c.fd = std::make_shared<base::UniqueFd>(std::move(owned));
      if (!add(c.fd->get(), c.id, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) continue;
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
      case Phase::sending:
        return;  // news is kept for when it is wanted
    }
  }

  // Reads and drops what the client sends past the last answer; a turn's
  // share at a time, the rest on the next turn. The client's end closes:
  // false then, and `c` is gone.
  bool drain(Connection& c) {
    char sink[16 * 1024];
    for (int i = 0; i < 16; ++i) {
      ssize_t got = ::recv(c.fd->get(), sink, sizeof sink, 0);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.readable = false;
        return true;
      }
      close(c);
      return false;
    }
    deferred.push_back(c.id);
    return true;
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
      ssize_t got = ::recv(c.fd->get(), buffer, asked, 0);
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
    auto frame = frame_request(c.in, limits.max_head, limits.max_body);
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
    to_worker(c, Phase::handling);
    // A handler that looks at file systems runs on a thread for files,
    // where a share that hangs holds only this connection; it may outlive
    // the loop, so it shares what it touches.
    bool on_files = limits.handler_reads_files;
    to_hand_out.push_back({c.id, true, on_files,
                           [handler = handler, mailbox = mailbox, id = c.id, socket = c.fd, request = std::move(request),
                            on_files] {
                             if (on_files && mailbox->is_closed()) return;  // the loop has ended
                             RawAnswer made;
                             try {
                               made = (*handler)(request);
                             } catch (...) {
                               made = server_error();
                             }
                             send_new_answer(*mailbox, socket->get(), Done{id, std::move(made)}, request.left, on_files);
                             if (on_files) close_waiting();
                           },
                           nullptr});
    return true;
  }

  // The loop lets go of the socket until the worker hands it back. What
  // the socket reported before is old news by then.
  void to_worker(Connection& c, Phase phase) {
    c.phase = phase;
    c.writable = false;
    set_deadline(c, -1);
    ++with_workers;
  }

  // Hands the rest of an answer with a file part to a file thread.
  void send_file_part(Connection& c) {
    auto part = std::make_shared<Done>(
        Done{c.id, RawAnswer{std::move(c.out), std::move(c.file), c.keep_alive}, false, c.out_pos});
    to_worker(c, Phase::sending);
    auto work = [mailbox = mailbox, socket = c.fd, part] {
      auto sending = std::move(*part);  // dropped here, on this thread, whatever comes
      if (!mailbox->is_closed()) {
        send_on_worker(socket->get(), sending, write_budget, true);
        mailbox->hand_in(std::move(sending));
      }
      close_waiting();
    };
    to_hand_out.push_back({c.id, false, true, std::move(work), std::move(part)});
  }

  // Answers a request that cannot be taken at once, without the handler,
  // and closes the connection after.
  bool refuse(Connection& c, int status) {
    c.phase = Phase::writing;
    c.in.clear();
    c.out = refusal_answer(status);
    c.out_pos = 0;
    c.keep_alive = false;
    c.unsent = unsent_unknown;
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
      sent = ::send(c.fd->get(), go_on.data(), go_on.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(go_on.size()) || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void answered(Done& answer) {
    --with_workers;
    auto found = connections.find(answer.id);
    if (found == connections.end()) return;
    auto& c = *found->second;
    if (answer.first) {
      ++c.served;
      c.keep_alive = answer.answer.keep_alive && c.served < limits.keep_alive_requests;
    }
    c.phase = Phase::writing;
    c.out = std::move(answer.answer.bytes);
    c.out_pos = answer.out_pos;
    c.file = std::move(answer.answer.file);
    c.shut = c.shut || answer.shut;
    if (answer.sent == Sent::failed || grace_over) return close(c);
    if (answer.sent == Sent::all) return after_answer(c);
    // The socket took more since the answer was handed over, or the
    // worker's budget ran out: either is progress.
    c.unsent = answer.unsent;
    set_deadline(c, micros(limits.write_timeout));
    // Any news that the socket takes more came after the worker had it.
    if (c.writable || answer.sent == Sent::more) write_some(c);
  }

  // Writes what the socket takes now of the bytes in memory, and moves on
  // when the answer is done; a file part goes to a file thread.
  void write_some(Connection& c) {
    if (c.file && c.file->length > 0) return send_file_part(c);
    bool progress = false;
    switch (send_some(c.fd->get(), c.out, c.out_pos, c.file, write_budget, progress)) {
      case Sent::all: return after_answer(c);
      case Sent::failed: return close(c);
      case Sent::blocked:
        c.writable = false;
        if (progress) c.unsent = unsent_bytes(c.fd->get());
        break;
      case Sent::more:
        deferred.push_back(c.id);  // on the next turn
        break;
    }
    if (progress) set_deadline(c, micros(limits.write_timeout));
  }

  void after_answer(Connection& c) {
    c.out.clear();
    let_go(c.file);  // nothing when a thread for files sent it whole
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
    for (auto id : ids) {
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      auto& c = *found->second;
      if (c.phase == Phase::writing) {
        write_some(c);
      } else if (c.phase == Phase::closing) {
        drain(c);
      }
    }
  }

  // Connections waiting for a request are closed at once; answers in
  // flight have the grace to be written, then their connections close.
  void stop() {
    stopping = true;
    ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, stop_fd, nullptr);  // it would stay ready
    listener.reset();
    accept_resumes = -1;
    grace_ends = now() + stop_grace;
    std::vector<Connection*> idle;
    for (auto& [id, connection] : connections)
      if (connection->phase == Phase::reading) idle.push_back(connection.get());
    for (auto* connection : idle) close(*connection);
  }

  // Every connection closes now. One a worker or a thread for files still
  // has is shut first, so nothing it sends later goes anywhere; the loop
  // does not wait for it (a file's read may never return).
  void end_grace() {
    grace_ends = -1;
    grace_over = true;
    std::vector<Connection*> rest;
    for (auto& [id, connection] : connections) rest.push_back(connection.get());
    for (auto* connection : rest) {
      if (connection->phase == Phase::handling || connection->phase == Phase::sending)
        ::shutdown(connection->fd->get(), SHUT_RDWR);
      close(*connection);
    }
  }
};

}  // namespace

base::Status serve(base::UniqueFd listener, int stop, RawHandler handler, LoopbackLimits limits) {
  PipeSignalBlocked no_pipe_signal;  // before the loop's workers start: they keep the mask
  limits.keep_alive_requests = std::max<std::size_t>(limits.keep_alive_requests, 1);
  std::optional<Loop> started;
  try {
    started.emplace(std::move(handler), limits);
  } catch (const std::system_error& error) {  // its first worker thread
    return base::fail(std::string("The loopback server could not start: ") + error.what());
  }
  auto& loop = *started;
  loop.listener = std::move(listener);
  loop.stop_fd = stop;
  if (!loop.poller || !loop.mailbox->wake || !loop.add(loop.mailbox->wake.get(), wake_tag, EPOLLIN) ||
      !loop.add(loop.listener.get(), listener_tag, EPOLLIN) || !loop.add(stop, stop_tag, EPOLLIN))
    return base::fail("The loopback server could not start: " + base::last_os_error());
  loop.run();
  return {};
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
