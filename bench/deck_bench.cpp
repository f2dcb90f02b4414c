// The control deck's answer rate: authorised state reads per second, each
// on a fresh connection as the plug-in makes them, first with no other
// connection open (the baseline), then with 1,000 idle local connections
// held open all along (each reopened, with one byte sent, as soon as the
// bridge closes it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_deck.hpp"
#include "platform/file_limit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each rate runs for this long. The last read can finish after the deadline, which is why the rate
// divides by the time actually elapsed.
constexpr auto measured = std::chrono::seconds(3);
// Each idle connection costs a descriptor here and another on the bridge's side, which is why main
// raises the open-file limit first.
constexpr int idle_connections = 1000;

// Returns a connected socket or -1, closing the socket if connect fails. The 5-second send and
// receive timeouts make a stalled bridge end a read with an error instead of hanging the
// benchmark.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Authorised reads answered 200 per second.
double reads_per_second(std::uint16_t port, const std::string& request) {
  long answered = 0, failed = 0;
  auto end = Clock::now() + measured;
  auto start = Clock::now();
  // Each pass opens a fresh connection and sends the whole request. It then reads until the bridge
  // closes the connection, so `reply` holds the full response. A failed connect or a short send
  // leaves `reply` empty, and that read is counted as failed.
  while (Clock::now() < end) {
    int fd = connect_loopback(port);
    std::string reply;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[1024];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) ::close(fd);
    (reply.starts_with("HTTP/1.1 200 ") ? answered : failed)++;
  }
  if (failed) std::fprintf(stderr, "deck_bench: %ld reads not answered 200\n", failed);
  // For example, 3,000 reads answered over 3.0 s gives 1,000/s.
  return answered / std::chrono::duration<double>(Clock::now() - start).count();
}

// Holds `count` silent connections open from one thread until stopped.
class IdleHolder {
 public:
  // All connections are opened one after another before the thread starts. An entry whose connect
  // fails stays -1.
  IdleHolder(std::uint16_t port, int count) : port_(port), fds_(count, -1) {
    for (auto& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { hold(); });
  }
  // The thread must be stopped and joined before the descriptors are closed, because hold() reads
  // and rewrites fds_.
  ~IdleHolder() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  int open_one() {
    int fd = connect_loopback(port_);
    if (fd >= 0) ::send(fd, "G", 1, MSG_NOSIGNAL);
    return fd;
  }
  void hold() {
    std::vector<pollfd> entries(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) entries[i] = {fds_[i], POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request waits. A zero result or a poll error
      // skips to the next round.
      if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!entries[i].revents) continue;
        char sink[256];
        // If a readable socket yields bytes, they are drained and the connection is kept. A recv
        // result of 0 (the peer closed), an error, or no data waiting is treated as closed, and
        // the connection is replaced.
        if (fds_[i] >= 0 && ::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        // The count rises even when the new connect fails and leaves -1.
        fds_[i] = open_one();
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  // The deck's data goes to a per-process directory, which is removed at the end.
  auto data = std::filesystem::temp_directory_path() / ("deck-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  (void)platform::raise_open_file_limit();
  streamdeck::DeckState state;
  auto deck = bench::start_deck(state);
  if (!deck) return 1;
  auto port = deck->port;
  // "Connection: close" makes the bridge close after each answer, which is what ends the receive
  // loop in reads_per_second.
  std::string request = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + deck->token +
                        "\r\nConnection: close\r\n\r\n";

  // The baseline is taken before any idle connection exists.
  double alone = reads_per_second(port, request);
  double crowded = 0;
  long reopened = 0;
  {
    // The block's scope closes every idle connection before the deck is shut down. reopened() is
    // read while the holder thread is still running.
    IdleHolder idle(port, idle_connections);
    crowded = reads_per_second(port, request);
    reopened = idle.reopened();
  }
  std::printf("deck state reads: %.0f/s with no other connection, %.0f/s with %d idle connections open "
              "(%ld reopened after the bridge closed them); ratio %.2f\n",
              alone, crowded, idle_connections, reopened, alone > 0 ? crowded / alone : 0.0);
  streamdeck::shutdown(state);
  streamdeck::wait_for_servers();
  std::filesystem::remove_all(data);
  return 0;
}
