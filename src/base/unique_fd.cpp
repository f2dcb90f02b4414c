/*
 * Wraps POSIX descriptor I/O, retrying calls interrupted by EINTR and turning errno into Result
 * text. UniqueFd owns one descriptor, which reset closes before taking another. open goes through
 * open_at with AT_FDCWD, so every open adds O_CLOEXEC. read_bounded reads at most one byte past
 * its limit. The pread_exact functions share pread_some, which fills a span at an offset and tells
 * a failed read from an early end of file. write_all and pwrite_all loop until every byte is
 * written.
 */
#include "base/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> UniqueFd::open(const std::filesystem::path& path, int flags, int mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}

Result<UniqueFd> UniqueFd::open_at(int dir_fd, const std::filesystem::path& path, int flags,
                                   int mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  // At most limit+1 bytes are read, so a result longer than limit shows that the input went past
  // it: limit 10 with 20 bytes waiting returns 11 bytes.
  while (bytes.size() <= limit) {
    std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace {

// How many of `size` bytes from `offset` were read before the file ended;
// `error` is set when a read failed.
std::size_t pread_some(int fd, char* data, std::size_t size, std::uint64_t offset, int& error) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A failed read is recorded and ends the loop; the bytes read so far still count.
    if (n < 0) error = errno;
    // Zero means end of file.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Result<std::string> pread_exact(int fd, std::size_t size, std::uint64_t offset, std::string_view short_text) {
  std::string bytes;
  int error = 0;
  // resize_and_overwrite keeps only the count returned, so the string shrinks to the bytes
  // actually read.
  bytes.resize_and_overwrite(size, [&](char* data, std::size_t room) { return pread_some(fd, data, room, offset, error); });
  if (error) return fail(os_error_text(error));
  // short_text is the caller's own message for a file that ended too early.
  if (bytes.size() != size) return fail(std::string(short_text));
  return bytes;
}

Status pread_exact_into(int fd, char* data, std::size_t size, std::uint64_t offset, std::string_view short_text) {
  int error = 0;
  std::size_t done = pread_some(fd, data, size, offset, error);
  if (error) return fail(os_error_text(error));
  if (done != size) return fail(std::string(short_text));
  return {};
}

Status write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop moves past what was written.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    // pwrite leaves the file position alone, so the offset moves forward by hand.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace base
