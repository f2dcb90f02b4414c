// The real connection service, run by the real script runtime from the
// built program's runtime folder, through the real installation check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/release_integrity.hpp"
#include "base/unique_fd.hpp"
#include "presentation/pilot_relay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::UniqueFd loopback_socket(std::uint16_t port, bool reuse, sockaddr_in& address) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

std::uint16_t free_port() {
  sockaddr_in address;
  auto fd = loopback_socket(0, false, address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A listener on the port would make this bind fail.
bool port_free(std::uint16_t port) {
  sockaddr_in address;
  auto fd = loopback_socket(port, true, address);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Local addresses of the listening TCP sockets on the port, as the kernel
// lists them ("0100007F" is 127.0.0.1).
std::vector<std::string> listeners(std::uint16_t port) {
  std::vector<std::string> found;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && local.substr(colon + 1) == wanted) found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

TEST(ServeUnified, AnswersReadyListensOnLoopbackOnlyAndEndsWithItsInput) {
  const std::uint16_t port = free_port();
  ::setenv("BREVIMARK_CONNECTION_PORT", std::to_string(port).c_str(), 1);
  // The runtime must not see these: this one would stop it from starting.
  ::setenv("NODE_OPTIONS", "--require=/nonexistent/hook.js", 1);

  // The real installation check against the built bundle's manifest.
  pilot_relay::Launch launch([](const fs::path& root) { return release_integrity::verify_installed(root); });
  launch.runtime_root = [] {
    return base::Result<fs::path>(fs::path(std::getenv("BREVIMARK_BUNDLE_DIR")) / "Resources/BrevimarkRuntime");
  };
  auto relay = pilot_relay::spawn(launch);
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(listeners(port), std::vector<std::string>{"0100007F"});

  sockaddr_in address;
  auto client = loopback_socket(port, false, address);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  client.reset();

  // A second service finds the port taken and never says it is ready.
  auto second = pilot_relay::spawn(launch);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), pilot_relay::not_ready);

  // Our end of its input closing (as when the program ends) ends it.
  auto process = relay->process().lock();
  ASSERT_TRUE(process);
  (*process)->input().reset();
  std::optional<platform::ExitStatus> ended;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = (*process)->try_wait().value();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  EXPECT_TRUE(port_free(port));
}

}  // namespace
