#include "framework/invocation.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace framework {
namespace {

// Sealed against any later write, grow or shrink. F_SEAL_WRITE is not used:
// it waits for and then fails on transient page references the kernel
// takes under memory pressure (EBUSY after ~150 ms), and nothing ever maps
// these files writable, so the future-write seal holds the same.
base::Result<Bytes> sealed(base::UniqueFd memfd) {
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
    return base::fail(base::last_os_error());
  return Bytes{{}, std::move(memfd)};
}

base::Result<base::UniqueFd> answer_file() {
  base::UniqueFd memfd(::memfd_create("brevimark-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return base::fail(base::last_os_error());
  return memfd;
}

}  // namespace

base::Result<Bytes> bytes_in_file(std::string_view data) {
  auto memfd = answer_file();
  if (!memfd) return base::fail(memfd.error());
  if (!data.empty()) {
    if (::ftruncate(memfd->get(), static_cast<off_t>(data.size())) != 0) return base::fail(base::last_os_error());
    if (auto written = base::write_all(memfd->get(), data.data(), data.size()); !written)
      return base::fail(written.error());
  }
  return sealed(std::move(*memfd));
}

base::Result<Bytes> file_bytes(int fd, std::uint64_t offset, std::size_t size) {
  auto made = answer_file();
  if (!made) return base::fail(made.error());
  base::UniqueFd memfd = std::move(*made);
  auto position = static_cast<off_t>(offset);
  std::size_t done = 0;
  while (done < size) {
    // One copy in the kernel, from the file's pages into the answer's.
    ssize_t n = ::sendfile(memfd.get(), fd, &position, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOVERFLOW) && done == 0) {
      // A file sendfile cannot read from, or an offset past the largest file
      // its file system can hold: pread says what is there.
      std::string buffer;
      ssize_t got = 0;
      buffer.resize_and_overwrite(size, [&](char* data, std::size_t room) {
        do got = ::pread(fd, data, room, position);
        while (got < 0 && errno == EINTR);
        return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
      });
      if (got < 0) return base::fail(base::last_os_error());
      if (auto written = base::write_all(memfd.get(), buffer.data(), buffer.size()); !written)
        return base::fail(written.error());
      break;
    }
    if (n < 0) return base::fail(base::last_os_error());
    if (n == 0) break;  // the end of the file
    done += static_cast<std::size_t>(n);
  }
  return sealed(std::move(memfd));
}

base::Result<std::string> bytes_text(Bytes bytes) {
  if (!bytes.file) return std::move(bytes.data);
  struct stat info{};
  if (::fstat(bytes.file.get(), &info) != 0) return base::fail(base::last_os_error());
  return base::pread_exact(bytes.file.get(), static_cast<std::size_t>(info.st_size), 0,
                           "the answer could not be read");
}

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (sink_) send(Rejection{Json("The command ended without an answer.")});
}

void Responder::send(Response response) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(response));
}

namespace refusal {

std::string not_allowed(std::string_view command) {
  return std::string(command) + " not allowed: the calling window has no permission for it";
}
std::string not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}
std::string missing_argument(std::string_view command, std::string_view key) {
  return invalid_argument(command, key, "command " + std::string(command) + " missing required key " +
                                            std::string(key));
}
std::string expected_json(std::string_view command) {
  return invalid_argument(command, "payload", "expected a JSON body, got raw bytes");
}
std::string expected_bytes(std::string_view command) {
  return invalid_argument(command, "payload", "expected a raw body, got JSON");
}
std::string no_answer(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

std::string unsupported(std::string_view command) {
  return std::string(command) + " is not supported on this platform";
}

}  // namespace refusal
}  // namespace framework
