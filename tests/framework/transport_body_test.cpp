// Which descriptors the extension transport takes a body from: only a memfd
// whose size is sealed, within the command's limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

TEST(TransportBody, OnlyASizeSealedMemfdWithinTheLimitIsTaken) {
  constexpr int fixed = F_SEAL_SHRINK | F_SEAL_GROW;
  const std::string unreadable = "the request body could not be read";
  struct Case {
    const char* what;
    std::string bytes;
    int seals;
    std::size_t limit;
    std::string error;  // empty: taken
  } cases[] = {
      {"size sealed", "bytes of the page", fixed, 100, ""},
      {"sealed against writes too", "bytes", fixed | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL, 100, ""},
      {"empty", "", fixed, 100, ""},
      {"at the limit", std::string(10, 'x'), fixed, 10, ""},
      {"over the limit", std::string(11, 'x'), fixed, 10, framework::body_too_large("chunk", 10)},
      {"not sealed", "bytes", 0, 100, unreadable},
      {"may still shrink", "bytes", F_SEAL_GROW, 100, unreadable},
      {"may still grow", "bytes", F_SEAL_SHRINK, 100, unreadable},
  };
  for (const auto& c : cases) {
    for (bool copy : {false, true}) {
      int fd = memfd_with(c.bytes, c.seals);
      auto body = read_transport_body(fd, "chunk", c.limit, copy);
      ::close(fd);  // a mapping outlives the descriptor
      if (c.error.empty()) {
        ASSERT_TRUE(body) << c.what << ": " << body.error();
        EXPECT_EQ(*body, c.bytes) << c.what;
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
  EXPECT_FALSE(from_pipe);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
