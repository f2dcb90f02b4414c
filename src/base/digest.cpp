/*
 * Computes SHA-256 digests in lower-case hex through OpenSSL's EVP interface. Sha256 keeps its EVP
 * context behind the Context struct; a stream is built, fed with update any number of times, then
 * closed by one finish_hex. sha256_hex hashes one buffer. sha256_file_hex opens a path and hands
 * its descriptor to sha256_fd, which reads in 1 MiB chunks while counting bytes against a limit.
 * to_hex writes every digest byte as two digits.
 */
#include "base/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/unique_fd.hpp"

namespace base {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A null context (allocation failed) or a failed init throws, so a constructed Sha256 always
  // holds a ready context.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(context_->ctx, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, out, &length);
  return to_hex({out, length});
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 hash;
  hash.update(data, size);
  return hash.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fd = UniqueFd::open(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto digest = sha256_fd(fd->get());
  // sha256_fd reports a bare errno, turned into display text here.
  if (!digest) return fail(os_error_text(digest.error()));
  return std::move(digest->hex);
}

std::expected<FileDigest, int> sha256_fd(int fd, std::uint64_t limit) {
  Sha256 hash;
  std::uint64_t size = 0;
  // The 1 MiB buffer lives on the heap, not on the stack.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    // The limit is checked before the chunk is hashed; with limit 100, a read that brings the
    // total to 150 fails with EFBIG and gives no digest.
    if (size > limit) return std::unexpected(EFBIG);
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return FileDigest{hash.finish_hex(), size};
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: 0xa5 gives "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace base
