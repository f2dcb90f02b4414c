// The loopback server on a real socket with a small connection limit: the
// connections that must give way and the ones that must not.
#include "framework/loopback_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "support/address_space.hpp"
#include "support/silent_flood.hpp"
#include "support/slow_fs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = test_support::connect_loopback(port);
  EXPECT_GE(fd, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

void send_text(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// True when the server closed the connection (not when the wait ran out).
bool closed_by_server(int fd) {
  char byte;
  ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Running {
 public:
  Running(framework::LoopbackLimits limits, framework::RawHandler handler) {
    auto listener = framework::listen_on_loopback();
    EXPECT_TRUE(listener) << listener.error();
    port = listener->port;
    int stop[2];
    EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    stop_tx_ = base::UniqueFd(stop[1]);
    thread_ = std::thread([listener = std::move(listener->fd), stop_rx = base::UniqueFd(stop[0]), handler, limits]() mutable {
      EXPECT_TRUE(framework::serve(std::move(listener), stop_rx.get(), handler, limits));
    });
  }
  ~Running() { stop(); }
  // Stops the server and waits for its loop to end; how long that took.
  std::chrono::steady_clock::duration stop() {
    auto start = std::chrono::steady_clock::now();
    stop_tx_.reset();
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - start;
  }
  // The CPU time the serving thread has used.
  double cpu_seconds() {
    clockid_t clock;
    timespec used{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }
  std::uint16_t port = 0;

 private:
  base::UniqueFd stop_tx_;
  std::thread thread_;
};

framework::RawAnswer ok(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, {}, false};
}

// A plain request, half-closed; true when its whole answer came, each
// piece within `limit`.
bool answered(std::uint16_t port, std::chrono::seconds limit) {
  int fd = test_support::connect_loopback(port);
  if (fd < 0) return false;
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send_text(fd, "GET / HTTP/1.1\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  bool whole = test_support::read_to_end(fd).ends_with("\r\n\r\nquick");
  ::close(fd);
  return whole;
}

TEST(LoopbackServer, WhenFullTheOldestSilentConnectionGivesWayNeverOneBeingAnswered) {
  framework::LoopbackLimits limits;
  limits.max_connections = 4;
  limits.keep_alive = limits.request_deadline = 30s;  // nothing ends by time here
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> handling{false};
  Running server(limits, [&](const framework::RawRequest& request) {
    if (request.bytes.starts_with("GET /slow ")) {
      handling = true;
      released.wait();
      return ok("slow");
    }
    return ok("quick");
  });

  int slow = connect_to(server.port);
  send_text(slow, "GET /slow HTTP/1.1\r\n\r\n");
  while (!handling) std::this_thread::sleep_for(5ms);
  int silent[3];
  for (int& fd : silent) {
    fd = connect_to(server.port);
    send_text(fd, "G");
  }
  // Full: the next one makes the oldest silent connection give way.
  int late = connect_to(server.port);
  EXPECT_TRUE(closed_by_server(silent[0]));
  release.set_value();
  EXPECT_NE(test_support::read_to_end(slow).find("\r\n\r\nslow"), std::string::npos);
  for (int fd : {silent[1], silent[2]}) {
    send_text(fd, "ET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(test_support::read_to_end(fd).find("\r\n\r\nquick"), std::string::npos);
  }
  send_text(late, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(test_support::read_to_end(late).find("\r\n\r\nquick"), std::string::npos);
  for (int fd : {slow, silent[0], silent[1], silent[2], late}) ::close(fd);
}

// Only whole requests reach the handler: a head in pieces, a body by its
// declared length, a chunked one to its last chunk, one past the limit
// not read at all.
TEST(LoopbackServer, OnlyWholeRequestsReachTheHandler) {
  std::mutex mutex;
  std::vector<framework::RawRequest> seen;
  Running server({}, [&](const framework::RawRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return ok("x");
  });
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n";
  for (const auto& pieces : std::vector<std::vector<std::string>>{
           {"GET / HT", "TP/1.1\r\nHost: a\r", "\n\r\n"},
           {"POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
           {chunked.substr(0, 60), chunked.substr(60)},
           {"POST /l HTTP/1.1\r\nContent-Length: 257\r\n\r\n"},
       }) {
    int fd = connect_to(server.port);
    for (const auto& piece : pieces) {
      send_text(fd, piece);
      std::this_thread::sleep_for(20ms);
    }
    ::shutdown(fd, SHUT_WR);
    EXPECT_NE(test_support::read_to_end(fd).find("\r\n\r\nx"), std::string::npos);
    ::close(fd);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].bytes, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(seen[1].bytes, "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(seen[1].head_size, seen[1].bytes.size() - 5);
  EXPECT_EQ(seen[2].bytes, chunked);
  EXPECT_FALSE(seen[2].body_too_long);
  EXPECT_TRUE(seen[3].body_too_long);
  EXPECT_EQ(seen[3].bytes.size(), seen[3].head_size);
  for (const auto& request : seen) EXPECT_EQ(request.left, 4u);
}

// Programs that connect, send a little and wait to be closed, again and
// again, more of them than the server keeps: the listener and new
// connections are always ready, yet finished answers still go out, and
// the oldest unfinished connection gives way, also one that sent a whole
// head and holds back the body it announced.
TEST(LoopbackServer, ReconnectFloodsNeitherHoldBackAnswersNorKeepRequestsOut) {
  test_support::raise_descriptor_limit();
  framework::LoopbackLimits limits;
  limits.max_connections = 64;
  Running server(limits, [](const framework::RawRequest&) { return ok("quick"); });
  struct Case {
    const char* flood;
    std::string greeting;
    int at_least;  // of 20; a request may give way before it is read
  } cases[] = {
      {"one byte", "G", 20},
      {"a head and no body", "POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n", 18},
  };
  for (const auto& c : cases) {
    test_support::SilentFlood flood(server.port, 200, c.greeting);
    for (auto until = std::chrono::steady_clock::now() + 10s; flood.connections() < 500 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    int count = 0;
    for (int i = 0; i < 20; ++i) count += answered(server.port, 2s);
    EXPECT_GE(count, c.at_least) << c.flood;
  }
}

// Counts this process's open sockets through a directory opened once, so
// counting needs no descriptor of its own.
class OpenSockets {
 public:
  OpenSockets() : dir_(::opendir("/proc/self/fd")) { EXPECT_NE(dir_, nullptr); }
  ~OpenSockets() { ::closedir(dir_); }
  std::size_t operator()() {
    std::size_t count = 0;
    ::rewinddir(dir_);
    while (auto* entry = ::readdir(dir_)) {
      char target[64] = {};
      if (::readlinkat(::dirfd(dir_), entry->d_name, target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
        ++count;
    }
    return count;
  }
  // Waits (boundedly) until `done` holds of the count.
  template <class Done>
  void wait_for(Done done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done((*this)()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  }

 private:
  DIR* dir_;
};

// Leaves exactly `free` descriptors to this process (the server's and the
// clients' alike) by filling every lower number, and a few above the
// highest open one so there are always some to give up, and lowering the
// soft limit; restores it when it goes. Clients take a held descriptor's
// place.
class FewDescriptors {
 public:
  explicit FewDescriptors(int free) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    int top = highest;
    for (;;) {
      base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(fd);
      if (!fd || (fd.get() > highest && held_.size() >= 8)) break;
      top = std::max(top, fd.get());
      held_.push_back(std::move(fd));
    }
    rlimit lowered{static_cast<rlim_t>(top + 1 + free), before_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FewDescriptors() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  // A held descriptor gives its place to a client's connection.
  template <class F>
  auto in_place_of_one(F connect) {
    EXPECT_FALSE(held_.empty());
    if (!held_.empty()) held_.pop_back();
    return connect();
  }
  void hold_again() { held_.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

 private:
  rlimit before_{};
  std::vector<base::UniqueFd> held_;
};

// Out of descriptors, accept says so whether or not anyone waits: the
// connection just accepted is answered, and an unfinished one gives way
// only to a connection that is really waiting.
TEST(LoopbackServer, WithOneDescriptorLeftEachConnectionIsAnswered) {
  OpenSockets sockets;
  Running server({}, [](const framework::RawRequest&) { return ok("quick"); });
  ASSERT_TRUE(answered(server.port, 10s));  // the loop is up
  auto only_the_listener = [](std::size_t n) { return n == 1; };
  sockets.wait_for(only_the_listener);
  ASSERT_EQ(sockets(), 1u);
  FewDescriptors limit(1);
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    count += limit.in_place_of_one([&] { return answered(server.port, 5s); });
    sockets.wait_for(only_the_listener);  // the server's side closes after the client's
    limit.hold_again();
  }
  EXPECT_EQ(count, 10);

  // A silent connection holds the last descriptor: it gives way to the next.
  int silent = limit.in_place_of_one([&] { return connect_to(server.port); });
  send_text(silent, "G");
  sockets.wait_for([](std::size_t n) { return n == 3; });  // accepted
  EXPECT_TRUE(limit.in_place_of_one([&] { return answered(server.port, 5s); }));
  EXPECT_TRUE(closed_by_server(silent));
  ::close(silent);
}

// Stopping while workers are answering: every answer owed is written and
// nothing a worker touches is gone before it is done (run under the
// sanitizers).
TEST(LoopbackServer, StopsCleanlyWhileWorkersAreAnswering) {
  for (int round = 0; round < 30; ++round) {
    constexpr int requests = 8;
    std::atomic<int> started{0};
    std::optional<Running> server;
    server.emplace(framework::LoopbackLimits{}, [&](const framework::RawRequest&) {
      ++started;
      std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      return ok("quick");
    });
    std::vector<std::future<bool>> asked;
    for (int i = 0; i < requests; ++i)
      asked.push_back(std::async(std::launch::async, [port = server->port] { return answered(port, 10s); }));
    for (auto until = std::chrono::steady_clock::now() + 10s; started < requests && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    server.reset();  // stops and waits for the loop to end
    for (auto& answer : asked) EXPECT_TRUE(answer.get()) << "round " << round;
  }
}

// A request that cannot become whole within the buffer (its framing takes
// the room its body would fit in) is answered at once and closed; while its
// client holds the connection, the server does not spin on input it will
// not read.
TEST(LoopbackServer, ARequestThatCannotFitIsAnsweredAtOnceWithoutSpinning) {
  Running server({}, [](const framework::RawRequest&) { return ok("x"); });
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string tiny_chunks = chunked;
  for (int i = 0; i < 40; ++i) tiny_chunks += "1;x=" + std::string(1000, 'e') + "\r\na\r\n";
  std::string long_trailer = chunked + "1\r\na\r\n0\r\n";
  for (int i = 0; i < 2000; ++i) long_trailer += "X-T: 0123456789\r\n";
  for (const auto& request : {tiny_chunks, long_trailer}) {
    int fd = connect_to(server.port);
    double before = server.cpu_seconds();
    send_text(fd, request);
    auto answer = test_support::read_to_end(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    std::this_thread::sleep_for(300ms);  // the connection still held by its client
    // Spinning until the request's deadline would take it to two seconds.
    EXPECT_LT(server.cpu_seconds() - before, 0.4);
    ::close(fd);
  }
}

// ---- answers that take long: slow files, slow readers, stops, closes ----

// An answer whose body is `length` bytes of the file at `path` from `offset`.
framework::RawAnswer file_answer(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                                 bool keep_alive = true) {
  auto fd = base::UniqueFd::open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(fd);
  framework::FilePart part{std::make_shared<base::UniqueFd>(fd ? std::move(*fd) : base::UniqueFd()), offset, length};
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n", std::move(part), keep_alive};
}

// `length` bytes of the pattern from `offset`.
std::string local_bytes(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = test_support::slow_fs_byte(offset + i);
  return bytes;
}

// A local file of `size` bytes, byte i being slow_fs_byte(i).
std::filesystem::path patterned_file(const test_support::TempDir& dir, std::uint64_t size) {
  auto path = dir / "patterned";
  test_support::write_file(path, local_bytes(0, size));
  return path;
}

// A client reading what arrives on `fd` at its own pace, `piece` bytes each
// `every`, until the server closes, `slow_for` has passed (then at full
// speed), or it is told to stop.
class PacedReader {
 public:
  PacedReader(int fd, std::size_t piece, std::chrono::milliseconds every,
              std::chrono::steady_clock::duration slow_for = std::chrono::hours(1))
      : fd_(fd), thread_([=, this] {
          auto fast_from = std::chrono::steady_clock::now() + slow_for;
          std::vector<char> buffer(1 << 16);
          while (!stopping_) {
            bool fast = std::chrono::steady_clock::now() >= fast_from;
            ssize_t got = ::recv(fd_, buffer.data(), fast ? buffer.size() : piece, 0);
            if (got <= 0) {
              ended_ = got == 0 ? 0 : errno;
              break;
            }
            std::lock_guard lock(mutex_);
            received_.append(buffer.data(), static_cast<std::size_t>(got));
            if (!fast) std::this_thread::sleep_for(every);
          }
          done_ = true;
        }) {}
  ~PacedReader() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::size_t received() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(received_);
  }
  // Waits (boundedly) until the server closed or `n` bytes arrived.
  bool wait_for(std::size_t n, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done_ && received() < n;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return received() >= n;
  }
  bool done() const { return done_; }
  int ended() const { return ended_; }  // 0 for the server's close, else the receive error

 private:
  int fd_;
  std::mutex mutex_;
  std::string received_;
  std::atomic<bool> stopping_{false}, done_{false};
  std::atomic<int> ended_{-1};
  std::thread thread_;
};

// A connection that has asked for `path`.
int asking(std::uint16_t port, std::string_view path) {
  int fd = connect_to(port);
  send_text(fd, "GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
  return fd;
}

// A file on a file system that stops answering holds only the connection
// it is sent on: while clients wait on its reads, which are held until the
// test lets them go, small ranges of a local file on other connections are
// answered, also when more clients read such files than the server has
// workers for requests, and when their answers wait from the first byte.
TEST(LoopbackServer, ASlowFileHoldsOnlyItsOwnConnection) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  constexpr std::uint64_t part = 16 << 20;
  struct Case {
    const char* name;
    std::size_t workers, readers;
    std::uint64_t from;  // where the readers' answers start; reader k's `part` further on
  } cases[] = {
      {"one reader, past a fast part", framework::LoopbackLimits{}.workers, 1, 0},
      {"more readers than workers, held at once", 2, 4, 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::filesystem::create_directory(dir / "mount");
    test_support::SlowFileSystem slow(dir / "mount", 256 << 20, 8 << 20);
    auto local = patterned_file(dir, 1 << 20);
    framework::LoopbackLimits limits;
    limits.workers = c.workers;
    // One descriptor for all the readers: an open of the file waits
    // behind a held read (the media server's tests show that).
    auto slow_fd = base::UniqueFd::open(slow.file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(slow_fd);
    auto shared_fd = std::make_shared<base::UniqueFd>(std::move(*slow_fd));
    Running server(limits, [&](const framework::RawRequest& request) {
      if (!request.bytes.starts_with("GET /slow/")) return file_answer(local, 1000, 10);
      auto at = c.from + std::stoull(request.bytes.substr(10)) * part;
      return framework::RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n",
                                  framework::FilePart{shared_fd, at, part}, true};
    });
    std::vector<std::unique_ptr<PacedReader>> readers;
    for (std::size_t k = 0; k < c.readers; ++k)
      readers.push_back(std::make_unique<PacedReader>(asking(server.port, "/slow/" + std::to_string(k)), 1 << 16, 0ms));
    // Each answer is under way and waits on a held read of its own part.
    for (std::size_t k = 0; k < c.readers; ++k) {
      auto from = c.from + k * part;
      ASSERT_TRUE(slow.wait_until_held(from, from + part)) << "reader " << k << "'s answer never reached the held reads";
    }
    for (int i = 0; i < 10; ++i) {
      int fd = asking(server.port, "/local");
      timeval wait{20, 0};  // only so that a server that never answers ends the test
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string in;
      char buffer[256];
      ssize_t got;
      while (!in.ends_with("\r\n\r\n" + local_bytes(1000, 10)) && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        in.append(buffer, static_cast<std::size_t>(got));
      ::close(fd);
      EXPECT_TRUE(in.ends_with("\r\n\r\n" + local_bytes(1000, 10)))
          << "range " << i << " was not answered while the slow reads were held: " << in;
      if (!in.ends_with("\r\n\r\n" + local_bytes(1000, 10))) break;
    }
    for (std::size_t k = 0; k < c.readers; ++k)
      EXPECT_TRUE(slow.holds_read_in(c.from + k * part, c.from + (k + 1) * part)) << "reader " << k << " got past its held read";
    // Let go, the readers receive their answers whole.
    slow.release();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n";
    for (std::size_t k = 0; k < c.readers; ++k) {
      EXPECT_TRUE(readers[k]->wait_for(head.size() + part, 60s)) << "reader " << k;
      auto got = readers[k]->take();
      EXPECT_EQ(got.size(), head.size() + part) << "reader " << k;
      EXPECT_EQ(got.substr(head.size(), 16), local_bytes(c.from + k * part, 16)) << "reader " << k;
    }
  }
}

// A stop while slow readers receive large answers, one already under way
// and one whose answer is still being made, ends within the grace given to
// answers in flight, not when the answers are done.
TEST(LoopbackServer, AStopEndsSoonWhileSlowReadersReceiveLargeAnswers) {
  test_support::TempDir dir;
  constexpr std::size_t size = 64 << 20;
  auto file = patterned_file(dir, size);
  std::atomic<bool> making{false};
  Running server({}, [&](const framework::RawRequest& request) {
    if (request.bytes.starts_with("GET /late ")) {
      making = true;
      std::this_thread::sleep_for(300ms);
    }
    return file_answer(file, 0, size);
  });
  PacedReader under_way(asking(server.port, "/"), 64 << 10, 60ms);  // about 1 MB/s
  ASSERT_TRUE(under_way.wait_for(1 << 20));
  PacedReader late(asking(server.port, "/late"), 64 << 10, 60ms);
  while (!making) std::this_thread::sleep_for(1ms);
  auto took = server.stop();
  EXPECT_LT(took, 5s) << "the stop took " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_LT(under_way.received(), size);
  EXPECT_LT(late.received(), size);
}

// Progress on an answer is the client taking bytes, however seldom the
// kernel reports the socket writable: a client that reads steadily but
// slowly receives all of it; one that stops reading is closed.
TEST(LoopbackServer, AWriteTimesOutOnlyWhenTheClientTakesNothing) {
  test_support::TempDir dir;
  constexpr std::size_t size = 32 << 20;
  auto file = patterned_file(dir, size);
  framework::LoopbackLimits limits;
  limits.write_timeout = 1s;
  Running server(limits, [&](const framework::RawRequest&) { return file_answer(file, 0, size, false); });
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  struct Case {
    const char* reader;
    std::size_t piece;
    std::chrono::milliseconds every;
    bool whole;
  } cases[] = {
      {"16 KiB each 80 ms (200 KB/s) for 4 s", 16 << 10, 80ms, true},
      {"nothing for 4 s", 0, 4s, false},
  };
  for (const auto& c : cases) {
    int fd = asking(server.port, "/");
    std::optional<PacedReader> reader;
    if (c.piece > 0) {
      reader.emplace(fd, c.piece, c.every, 4s);
    } else {
      std::this_thread::sleep_for(c.every);
      reader.emplace(fd, 1 << 16, 0ms);
    }
    reader->wait_for(head.size() + size, 120s);
    reader->wait_for(head.size() + size + 1, 2s);  // the end, or more than promised
    auto got = reader->take();
    EXPECT_TRUE(reader->done()) << c.reader;
    if (c.whole) {
      EXPECT_EQ(got.size(), head.size() + size) << c.reader;
      EXPECT_TRUE(got.starts_with(head)) << c.reader;
      bool same = got.size() == head.size() + size;
      for (std::size_t i = 0; same && i < size; i += 4099) same = got[head.size() + i] == test_support::slow_fs_byte(i);
      EXPECT_TRUE(same) << c.reader;
    } else {
      EXPECT_LT(got.size(), head.size() + size) << c.reader;
    }
  }
}

// A connection that ends after an answer lingers until the answer has
// left: pipelined requests past the connection's limit, with more behind
// them the server will not read, get every answer they were given whole.
TEST(LoopbackServer, PipelinedAnswersBeforeTheLastAreNotThrownAway) {
  test_support::TempDir dir;
  constexpr std::size_t range = 3'000'000;
  auto file = patterned_file(dir, 4 * range);
  Running server({}, [&](const framework::RawRequest&) { return file_answer(file, range / 3, range); });
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string sent;
  while (sent.size() < 5 * request.size() + 300'000) sent += request;
  int fd = connect_to(server.port);
  std::thread sender([&] { ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL); });
  std::string got;
  {
    PacedReader reader(fd, 64 << 10, 32ms);  // about 2 MB/s
    reader.wait_for(SIZE_MAX, 60s);
    got = reader.take();
    EXPECT_EQ(reader.ended(), 0) << std::strerror(reader.ended());
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    fd = ::dup(fd);  // the reader closes its own
  }
  ::close(fd);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(range) + "\r\n\r\n";
  EXPECT_EQ(got.size(), 5 * (head.size() + range));
  std::size_t whole = 0;
  for (std::size_t at = 0; at + head.size() + range <= got.size() && got.compare(at, head.size(), head) == 0;
       at += head.size() + range)
    whole += got.compare(at + head.size(), 16, local_bytes(range / 3, 16)) == 0;
  EXPECT_EQ(whole, 5u);
}

// When full, a connection that lingers with its answer still on the way
// (its client sent more than the server reads) gives way only after those
// that never sent a whole request; its answer arrives whole.
TEST(LoopbackServer, WhenFullALingeringAnswerGivesWayAfterSilentConnections) {
  test_support::TempDir dir;
  constexpr std::size_t size = 256 << 10;
  auto file = patterned_file(dir, size);
  framework::LoopbackLimits limits;
  limits.max_connections = 3;
  limits.keep_alive = limits.request_deadline = limits.write_timeout = 30s;  // nothing ends by time here
  Running server(limits, [&](const framework::RawRequest&) { return file_answer(file, 0, size, false); });
  int lingering = test_support::connect_loopback(server.port, 4096);
  timeval wait{10, 0};
  ::setsockopt(lingering, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string sent = "GET / HTTP/1.1\r\n\r\n" + std::string(200'000, 'x');
  std::thread sender([&] { ::send(lingering, sent.data(), sent.size(), MSG_NOSIGNAL); });
  char first;
  ASSERT_EQ(::recv(lingering, &first, 1, MSG_PEEK), 1);  // the answer is on its way
  std::this_thread::sleep_for(100ms);
  int silent[2];
  for (int& fd : silent) {
    fd = connect_to(server.port);
    send_text(fd, "G");
  }
  int late = connect_to(server.port);
  EXPECT_TRUE(closed_by_server(silent[0]));
  auto got = test_support::read_to_end(lingering);
  sender.join();
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + local_bytes(0, size));
  for (int fd : {lingering, silent[0], silent[1], late}) ::close(fd);
}

// Clients that go on sending after an answer that ends their connection,
// and end their side about when the close takes its first look: each gets
// its answer, and the loop touches no connection it has closed (the
// sanitizers tell).
TEST(LoopbackServer, ClientsEndingWhileTheCloseLingersGetTheirAnswers) {
  Running server({}, [](const framework::RawRequest&) { return ok("quick"); });
  static constexpr int clients = 24;
  std::vector<std::future<std::string>> got;
  for (int k = 0; k < clients; ++k)
    got.push_back(std::async(std::launch::async, [port = server.port, k] {
      int fd = connect_to(port);
      timeval wait{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      send_text(fd, "GET / HTTP/1.1\r\n\r\n");
      // 190 to 210 ms of input, around the close's first look
      auto until = std::chrono::steady_clock::now() + 190ms + k * 20ms / clients;
      const std::string more(16 << 10, 'x');
      while (std::chrono::steady_clock::now() < until) ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      auto in = test_support::read_to_end(fd);
      ::close(fd);
      return in;
    }));
  for (int k = 0; k < clients; ++k) EXPECT_EQ(got[k].get(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nquick") << "client " << k;
}

// A mounted slow file system whose every read past `fast` is held, and a
// local file of 1 MiB beside it.
struct HeldShare {
  explicit HeldShare(std::uint64_t size, std::uint64_t fast = 0)
      : slow((std::filesystem::create_directory(dir / "mount"), dir / "mount"), size, fast),
        local(patterned_file(dir, 1 << 20)) {}
  test_support::TempDir dir;
  test_support::SlowFileSystem slow;
  std::filesystem::path local;
};

// More answers wait on held reads than there are threads for files at the
// least: a part of a file that is in memory goes out all the same.
TEST(LoopbackServer, AnswersOnHeldReadsHoldBackNoOtherFilePart) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  constexpr std::uint64_t part = 1 << 20, apart = 4 << 20;
  constexpr std::size_t held = 40;
  HeldShare share(held * apart);
  // One descriptor for all of them: an open waits behind a held read.
  auto slow_fd = base::UniqueFd::open(share.slow.file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(slow_fd);
  auto shared_fd = std::make_shared<base::UniqueFd>(std::move(*slow_fd));
  framework::LoopbackLimits limits;
  limits.max_connections = 256;
  Running server(limits, [&](const framework::RawRequest& request) {
    if (!request.bytes.starts_with("GET /slow/")) return file_answer(share.local, 0, part);
    auto at = std::stoull(request.bytes.substr(10)) * apart;
    return framework::RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n",
                                framework::FilePart{shared_fd, at, part}, true};
  });
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (std::size_t k = 0; k < held; ++k)
    readers.push_back(std::make_unique<PacedReader>(asking(server.port, "/slow/" + std::to_string(k)), 1 << 16, 0ms));
  // The first 32 wait on held reads; the rest may wait for a thread.
  for (std::size_t k = 0; k < 32; ++k)
    ASSERT_TRUE(share.slow.wait_until_held(k * apart, k * apart + part)) << "reader " << k << "'s answer never reached a held read";
  std::this_thread::sleep_for(100ms);  // for the rest to be taken up (not a bound: the reads are held either way)
  int fd = asking(server.port, "/local");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(part) + "\r\n\r\n";
  std::string in;
  char buffer[1 << 16];
  ssize_t n;
  while (in.size() < head.size() + part && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(in.size(), head.size() + part) << "the local answer stopped while the reads were held";
  EXPECT_TRUE(in == head + local_bytes(0, part));
  for (std::size_t k = 0; k < held; ++k)
    EXPECT_TRUE(share.slow.wait_until_held(k * apart, k * apart + part)) << "reader " << k << "'s answer never reached a held read";
  share.slow.release();
  for (std::size_t k = 0; k < held; ++k) EXPECT_TRUE(readers[k]->wait_for(head.size() + part)) << "reader " << k;
}

// A stop while an answer waits on a read that does not return: the
// client's connection ends within the grace, and so does the serving;
// the read ends on its own later, and nothing it touches has gone.
TEST(LoopbackServer, AStopDoesNotWaitForAHeldRead) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  HeldShare share(64 << 20, 8 << 20);
  std::optional<Running> server;
  server.emplace(framework::LoopbackLimits{}, [&](const framework::RawRequest&) {
    return file_answer(share.slow.file(), 0, 32 << 20);
  });
  PacedReader reader(asking(server->port, "/"), 1 << 16, 0ms);
  ASSERT_TRUE(share.slow.wait_until_held(8 << 20, 32 << 20));
  server->stop();
  EXPECT_TRUE(share.slow.holds_read_in(8 << 20, 32 << 20)) << "the stop waited for the held read to return";
  reader.wait_for(SIZE_MAX, 10s);  // until the server ends the connection
  EXPECT_TRUE(reader.done()) << "the client's connection outlived the stop";
  server.reset();
  // The read returns to a server that has ended (the sanitizers see what
  // it touches then).
  share.slow.release();
  std::this_thread::sleep_for(200ms);
}

// An answer with an empty part of a file, all sent by the request's
// worker, leaves the file's last close to a thread for files: while the
// close waits on a share that has stopped answering, the only worker
// answers the next request.
TEST(LoopbackServer, AHeldCloseHoldsNoRequestWorker) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  HeldShare share(1 << 20, 1 << 20);
  auto opened = base::UniqueFd::open(share.slow.file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(opened);
  share.slow.hold_closes();
  // Handed over whole: the server's close is the last.
  auto handed = std::make_shared<base::UniqueFd>(std::move(*opened));
  framework::LoopbackLimits limits;
  limits.workers = 1;
  Running server(limits, [&](const framework::RawRequest& request) {
    if (!request.bytes.starts_with("GET /empty ")) return ok("quick");
    return framework::RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", framework::FilePart{std::move(handed), 0, 0},
                                true};
  });
  int fd = asking(server.port, "/empty");
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string in(empty.size(), '\0');
  EXPECT_EQ(::recv(fd, in.data(), in.size(), MSG_WAITALL), static_cast<ssize_t>(empty.size()));
  EXPECT_EQ(in, empty);
  ASSERT_TRUE(share.slow.wait_until_close_held()) << "the file's descriptor was not closed";
  EXPECT_TRUE(answered(server.port, 20s)) << "the next request was not answered while the close was held";
  EXPECT_TRUE(share.slow.holds_close());
  share.slow.release();
  ::close(fd);
}

// Out of descriptors while the only other connection is still with its
// worker: the newcomer is not refused, it waits until that connection has
// had its answer and given its descriptor up, and is answered then.
TEST(LoopbackServer, OutOfDescriptorsANewcomerWaitsForAConnectionAboutToGo) {
  OpenSockets sockets;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  Running server({}, [&](const framework::RawRequest& request) {
    if (request.bytes.starts_with("GET /hold ")) {
      holding = true;
      released.wait();
    }
    return ok("quick");
  });
  ASSERT_TRUE(answered(server.port, 10s));  // the loop is up
  sockets.wait_for([](std::size_t n) { return n == 1; });
  int held = asking(server.port, "/hold");
  while (!holding) std::this_thread::sleep_for(1ms);
  // Started before the descriptors run out: the sanitizers' first check
  // of a type would need one.
  std::optional<FewDescriptors> limit;
  std::atomic<bool> go{false}, newcomer_answered{false};
  std::thread newcomer([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    newcomer_answered = limit->in_place_of_one([&] { return answered(server.port, 10s); });
  });
  limit.emplace(0);
  go = true;
  std::this_thread::sleep_for(300ms);  // the newcomer is in the listener's queue by then (not a bound)
  release.set_value();
  bool held_answered = test_support::read_to_end(held).ends_with("\r\n\r\nquick");
  ::close(held);
  newcomer.join();
  limit.reset();
  EXPECT_TRUE(held_answered);
  EXPECT_TRUE(newcomer_answered) << "the newcomer was refused while a connection was about to give its descriptor up";
}

// In a child process: while the only worker is busy and no other thread
// can start (no address space left for its stack), a request is answered
// 503; the loop goes on serving once there is room again. Exits 0 then.
[[noreturn]] void answer_without_room_for_a_worker() {
  ::alarm(20);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::optional<Running> server;
  server.emplace(framework::LoopbackLimits{}, [&](const framework::RawRequest& request) {
    if (request.bytes.starts_with("GET /hold ")) {
      holding = true;
      released.wait();
    }
    return ok("quick");
  });
  // The pool's first thread waits for work by then, and takes this one
  // without another being started.
  std::this_thread::sleep_for(200ms);
  int held = asking(server->port, "/hold");
  while (!holding) std::this_thread::sleep_for(1ms);
  std::string refused;
  {
    test_support::AddressSpaceLimit no_room;
    refused = test_support::loopback_exchange(server->port, "GET / HTTP/1.1\r\n\r\n", 5s);
  }
  release.set_value();
  bool held_answered = test_support::read_to_end(held).ends_with("\r\n\r\nquick");
  bool still_serving = answered(server->port, 5s);
  server.reset();
  std::_Exit(refused.starts_with("HTTP/1.1 503 ") ? (held_answered && still_serving ? 0 : 3) : 2);
}

TEST(LoopbackServer, ARequestNoWorkerCanStartForIsAnswered503) {
  if (!test_support::AddressSpaceLimit::keeps)
    GTEST_SKIP() << "the sanitizer's own mappings do not keep to an address space limit";
  EXPECT_EXIT(answer_without_room_for_a_worker(), ::testing::ExitedWithCode(0), "");
}

// A limit of no requests on a connection is taken as one: the handler is
// told none are left, and the connection ends with the answer.
TEST(LoopbackServer, NoRequestsPerConnectionIsTakenAsOne) {
  framework::LoopbackLimits limits;
  limits.keep_alive_requests = 0;
  std::atomic<std::size_t> left{99};
  Running server(limits, [&](const framework::RawRequest& request) {
    left = request.left;
    return ok("x");
  });
  int fd = connect_to(server.port);
  send_text(fd, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_support::read_to_end(fd), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(left, 0u);
  ::close(fd);
}

}  // namespace
