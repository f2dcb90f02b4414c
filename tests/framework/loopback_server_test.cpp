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
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "support/silent_flood.hpp"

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
  ~Running() {
    stop_tx_.reset();
    thread_.join();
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

}  // namespace
