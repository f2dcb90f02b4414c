// How the extension transport takes a body from a descriptor: a memfd
// sealed against writes and against changing size is mapped, another
// regular file copied, anything else refused; never more than the
// command's limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/command_channel.hpp"
#include "framework/gtk_internal.hpp"

namespace {

using framework::read_transport_body;

int memfd_with(const std::string& bytes, int seals) {
  int fd = ::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Whether the body's bytes live in a shared mapping rather than the heap.
bool is_mapping(const framework::BodyBytes& body) {
  auto address = reinterpret_cast<std::uintptr_t>(body.data());
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> start >> dash >> end;
    if (address >= start && address < end) return line.find("memfd:body") != std::string::npos;
  }
  return false;
}

TEST(TransportBody, RegularFilesWithinTheLimitAreTakenAndOnlyFullySealedOnesMapped) {
  constexpr int fixed = F_SEAL_SHRINK | F_SEAL_GROW;
  constexpr int sealed = fixed | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  struct Case {
    const char* what;
    std::string bytes;
    int seals;
    std::size_t limit;
    bool mapped;
    std::string error;  // empty: taken
  } cases[] = {
      {"sealed against future writes", "bytes of the page", sealed, 100, true, ""},
      {"sealed against writes", "bytes", fixed | F_SEAL_WRITE, 100, true, ""},
      {"size sealed, still writable", "bytes", fixed, 100, false, ""},
      {"empty", "", sealed, 100, false, ""},
      {"at the limit", std::string(10, 'x'), sealed, 10, true, ""},
      {"over the limit", std::string(11, 'x'), sealed, 10, false, framework::body_too_large("chunk", 10)},
      {"not sealed", "bytes", 0, 100, false, ""},
      {"write sealed, may still shrink", "bytes", F_SEAL_GROW | F_SEAL_FUTURE_WRITE, 100, false, ""},
      {"write sealed, may still grow", "bytes", F_SEAL_SHRINK | F_SEAL_WRITE, 100, false, ""},
      {"unsealed over the limit", std::string(11, 'x'), 0, 10, false, framework::body_too_large("chunk", 10)},
  };
  for (const auto& c : cases) {
    for (bool copy : {false, true}) {
      int fd = memfd_with(c.bytes, c.seals);
      auto body = read_transport_body(fd, "chunk", c.limit, copy);
      ::close(fd);  // a mapping outlives the descriptor
      if (c.error.empty()) {
        ASSERT_TRUE(body) << c.what << ": " << body.error();
        EXPECT_EQ(*body, c.bytes) << c.what;
        // A mapping is memory no string of ours owns.
        bool in_mapping = !body->empty() && !copy && c.mapped;
        EXPECT_EQ(is_mapping(*body), in_mapping) << c.what;
      } else {
        ASSERT_FALSE(body) << c.what;
        EXPECT_EQ(body.error(), c.error) << c.what;
      }
    }
  }

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
  auto from_pipe = read_transport_body(pipe_fds[0], "chunk", 100, false);
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error(), "the request body could not be read");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
