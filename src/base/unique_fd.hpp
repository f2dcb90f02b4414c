// An owning file descriptor. Every descriptor the program opens is
// close-on-exec, so helper programs never inherit one by accident.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // open(2) / openat(2) with O_CLOEXEC always added.
  static Result<UniqueFd> open(const std::filesystem::path& path, int flags, int mode = 0600);
  static Result<UniqueFd> open_at(int dir_fd, const std::filesystem::path& path, int flags,
                                  int mode = 0600);

 private:
  int fd_ = -1;
};

// Reads from the current position to the end, but never more than
// `limit` + 1 bytes, so a file over a checked size shows it.
Result<std::string> read_bounded(int fd, std::size_t limit);

// Exactly `size` bytes from `offset`, retrying short reads and EINTR; a
// file that ends sooner fails with `short_text`.
Result<std::string> pread_exact(int fd, std::size_t size, std::uint64_t offset, std::string_view short_text);
// The same into `size` bytes at `data`.
Status pread_exact_into(int fd, char* data, std::size_t size, std::uint64_t offset, std::string_view short_text);

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, const void* data, std::size_t size);

// The same at `offset`, leaving the file position alone. On failure some
// of the bytes may have landed; a retry at the same offset writes over them.
Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace base
