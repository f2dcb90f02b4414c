/*
 * Client threads keep connecting to a loopback port, send a greeting, then stay silent until the
 * server closes or stop() is called. Helpers make a bounded connect, trade one request for all the
 * server sends back, raise the soft descriptor limit, and count threads.
 */
#include "support/silent_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace test_support {

SilentFlood::SilentFlood(std::uint16_t port, int clients, std::string greeting) : greeting_(std::move(greeting)) {
  for (int i = 0; i < clients; ++i) clients_.emplace_back([this, port] { run(port); });
}

SilentFlood::~SilentFlood() { stop(); }

void SilentFlood::stop() {
  // Clients see the flag after at most a 100 ms poll, a 10 ms back-off or a 2 s connect, so the
  // joins end.
  stopping_ = true;
  for (auto& client : clients_)
    if (client.joinable()) client.join();
}

int connect_loopback(std::uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Only a positive size is applied; zero or less keeps the system default.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect()
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(got));
  return all;
}

std::string loopback_exchange(std::uint16_t port, std::string_view request, std::chrono::seconds wait, bool half_close) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  // A zero wait sets no receive timeout, so read_to_end then waits for the close.
  timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  // A short or failed send gives an empty reply without reading.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    if (half_close) ::shutdown(fd, SHUT_WR);
    reply = read_to_end(fd);
  }
  ::close(fd);
  return reply;
}

void SilentFlood::run(std::uint16_t port) {
  while (!stopping_) {
    int fd = connect_loopback(port);
    // A failed connect or greeting backs off 10 ms and retries; only fully sent greetings count in
    // connections_.
    if (fd < 0 || ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting_.size())) {
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++connections_;
    // Wait to be closed, reading whatever comes.
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char sink[512];
      // Incoming data is thrown away; end of stream or an error ends this connection and the outer
      // loop makes a new one.
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
  }
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace test_support
