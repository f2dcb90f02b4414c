// How the extension transport takes a body from a descriptor: any regular
// file within the command's limit, read once into memory of the host's own
// whatever its seals, so nothing the sender does to its file afterwards
// reaches the body; anything else refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Whether the body's bytes live in a mapping of the sender's file.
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

// Bytes that differ from place to place, so a piece read to the wrong
// place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  return bytes;
}

TEST(TransportBody, RegularFilesWithinTheLimitAreTakenAsCopiesWhateverTheirSeals) {
  constexpr int fixed = F_SEAL_SHRINK | F_SEAL_GROW;
  struct Case {
    const char* what;
    std::string bytes;
    int seals;
    std::size_t limit;
    std::string error;  // empty: taken
  } cases[] = {
      {"sealed against future writes", "bytes of the page", fixed | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL, 100, ""},
      {"sealed against writes", "bytes", fixed | F_SEAL_WRITE, 100, ""},
      {"size sealed, still writable", "bytes", fixed, 100, ""},
      {"not sealed", "bytes", 0, 100, ""},
      {"empty", "", 0, 100, ""},
      {"at the limit", std::string(10, 'x'), 0, 10, ""},
      {"over the limit", std::string(11, 'x'), fixed | F_SEAL_WRITE, 10, framework::body_too_large("chunk", 10)},
      {"unsealed over the limit", std::string(11, 'x'), 0, 10, framework::body_too_large("chunk", 10)},
      {"large, read in pieces", patterned(4 << 20), 0, 8 << 20, ""},
      {"large, of an odd length", patterned((2 << 20) + 12345), 0, 8 << 20, ""},
  };
  for (const auto& c : cases) {
    int fd = memfd_with(c.bytes, c.seals);
    auto body = read_transport_body(fd, "chunk", c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.what << ": " << body.error();
      EXPECT_TRUE(*body == c.bytes) << c.what;
      EXPECT_FALSE(is_mapping(*body)) << c.what;
    } else {
      ASSERT_FALSE(body) << c.what;
      EXPECT_EQ(body.error(), c.error) << c.what;
    }
    ::close(fd);
  }
}

// A sender may keep a writable shared mapping of its body, made before any
// seal it adds, and change the bytes after handing the body over: what the
// host reads is what was sent, however the file was sealed.
TEST(TransportBody, ABodyChangedThroughTheSendersMappingArrivesAsSent) {
  const std::string sent(1 << 20, 's');
  struct Case {
    const char* what;
    int seals;
  } cases[] = {
      {"not sealed", 0},
      {"size sealed", F_SEAL_SHRINK | F_SEAL_GROW},
      {"sealed against future writes", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL},
  };
  for (const auto& c : cases) {
    int fd = ::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sent.size())), 0);
    void* kept = ::mmap(nullptr, sent.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(kept, MAP_FAILED);
    std::memcpy(kept, sent.data(), sent.size());
    if (c.seals) {
      ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0) << c.what;
    }
    auto body = read_transport_body(fd, "chunk", sent.size());
    ::close(fd);
    std::memset(kept, 'x', sent.size());
    ::munmap(kept, sent.size());
    ASSERT_TRUE(body) << c.what << ": " << body.error();
    EXPECT_EQ(body->size(), sent.size()) << c.what;
    auto changed = body->view().find_first_not_of('s');
    EXPECT_EQ(changed, std::string_view::npos) << c.what << ": byte " << changed << " changed after hand-over";
  }
}

// Buffers are reused: a body still held keeps its bytes while later ones
// are read, and one let go carries the next body whole.
TEST(TransportBody, AHeldBodyKeepsItsBytesWhileLaterOnesAreRead) {
  auto read = [](char fill, std::size_t size) {
    int fd = memfd_with(std::string(size, fill), 0);
    auto body = read_transport_body(fd, "chunk", 1 << 20);
    ::close(fd);
    return body;
  };
  auto held = read('a', 1 << 20);
  ASSERT_TRUE(held);
  for (char fill : {'b', 'c', 'd'}) {
    auto next = read(fill, 1 << 20);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->view().find_first_not_of(fill), std::string_view::npos) << fill;
    auto shorter = read(fill, 1000);  // into a larger buffer let go before
    ASSERT_TRUE(shorter);
    EXPECT_EQ(*shorter, std::string(1000, fill));
  }
  EXPECT_EQ(held->view().find_first_not_of('a'), std::string_view::npos);
}

// A large body is read in pieces, one per mebibyte up to four. Every
// length around the pieces' boundaries arrives whole: each remainder of the
// length over the pieces, with shares that are and are not a whole number
// of pages, up to 128 MiB + 1, the largest limit a command declares (a
// whole report). Each read follows a longer one of other bytes, and every
// read's bytes differ from all earlier ones at every place, so a byte left
// unread in a reused buffer (or in fresh memory, never this pattern's 0)
// shows.
TEST(TransportBody, EveryLengthAroundThePiecesBoundariesArrivesWhole) {
  constexpr std::size_t mib = 1 << 20, page = 4096, largest = (128 * mib) + 1;
  std::vector<std::size_t> lengths;
  for (std::size_t pieces : {2, 3, 4}) {
    for (std::size_t share : {mib, 2 * mib, mib + page, mib + 1000}) {
      if (share == 2 * mib && pieces < 4) continue;  // that would be more pieces
      for (std::size_t remainder = 0; remainder < pieces; ++remainder)
        lengths.push_back(pieces * share + remainder);
    }
  }
  for (std::size_t length : {mib - 1, mib, 2 * mib - 1, 3 * mib - 1, 4 * mib - 1, largest})
    lengths.push_back(length);
  unsigned seed = 0;
  // Bytes 1..251 from `at` on: (place * 7 + its page's number + read * 13) % 251 + 1.
  auto fill = [](unsigned read, std::size_t at, char* into, std::size_t length) {
    unsigned value = (at * 7 + at / page + read * 13) % 251;
    for (std::size_t i = 0, next_page = page - at % page; i < length; ++i) {
      into[i] = static_cast<char>(value + 1);
      value += 7;
      if (i + 1 == next_page) {
        ++value;
        next_page += page;
      }
      if (value >= 251) value -= 251;
    }
  };
  std::string part(mib, '\0');
  auto body_of = [&](unsigned read, std::size_t size) {
    int fd = ::memfd_create("body", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    for (std::size_t at = 0; at < size; at += part.size()) {
      std::size_t length = std::min(part.size(), size - at);
      fill(read, at, part.data(), length);
      EXPECT_EQ(::pwrite(fd, part.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
    }
    auto body = read_transport_body(fd, "report", largest);
    ::close(fd);
    return body;
  };
  for (std::size_t length : lengths) {
    ASSERT_TRUE(body_of(seed++, std::min(length + 3 * page + 5, largest)));  // longer, let go
    unsigned read = seed++;
    auto body = body_of(read, length);
    ASSERT_TRUE(body) << length << ": " << body.error();
    ASSERT_EQ(body->size(), length);
    std::size_t wrong = 0, first = 0;
    for (std::size_t at = 0; at < length; at += part.size()) {
      std::size_t size = std::min(part.size(), length - at);
      fill(read, at, part.data(), size);
      if (std::memcmp(body->data() + at, part.data(), size) == 0) continue;
      for (std::size_t i = 0; i < size; ++i)
        if (body->data()[at + i] != part[i] && wrong++ == 0) first = at + i;
    }
    EXPECT_EQ(wrong, 0u) << "of " << length << " bytes, " << wrong << " wrong from byte " << first;
  }
}

TEST(TransportBody, OnlyRegularFilesAreTaken) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
  auto from_pipe = read_transport_body(pipe_fds[0], "chunk", 100);
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error(), "the request body could not be read");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
