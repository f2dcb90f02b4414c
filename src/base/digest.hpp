// SHA-256 fingerprints in lower-case hexadecimal, streamed through OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::string finish_hex();  // the object is spent afterwards

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(const void* data, std::size_t size);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(text.data(), text.size()); }
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The SHA-256 and byte count of what the open `fd` holds from its current
// position to its end. Fails with the errno of a failed read, or EFBIG once
// more than `limit` bytes came (a file that grew past a size checked before).
struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};
std::expected<FileDigest, int> sha256_fd(int fd, std::uint64_t limit = UINT64_MAX);

std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace base
