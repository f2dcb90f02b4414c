// Local clients that hold a loopback server's connections silently: each
// connects, sends one byte (or the greeting given, such as a head that
// announces a body never sent) and waits to be closed, then connects
// again, until stopped. What any program on the machine can do without a
// token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, int clients, std::string greeting = "G");
  ~SilentFlood();  // stops
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Ends every client and waits for them.
  void stop();
  // Connections made so far.
  std::size_t connections() const { return connections_; }

 private:
  void run(std::uint16_t port);

  std::string greeting_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::thread> clients_;
};

// A close-on-exec socket connected to 127.0.0.1:`port`, or -1. A small
// `receive_buffer` (bytes) makes a client that reads slowly hold back its
// server's writes early.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// What arrives on `fd` until the server closes it (or a receive times out).
std::string read_to_end(int fd);

// Sends `request` on a new connection to 127.0.0.1:`port` and returns what
// arrives until the server closes, or nothing comes for `wait`. With
// `half_close` the client shuts its side once the request is sent.
std::string loopback_exchange(std::uint16_t port, std::string_view request, std::chrono::seconds wait, bool half_close = true);

// Raises the soft limit on open descriptors to the hard one, as the program
// does at start (a test holding many connections needs two per connection).
void raise_descriptor_limit();

// The threads of this process (/proc/self/task).
std::size_t thread_count();

}  // namespace test_support
