#include "framework/socket_send.hpp"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace framework {

Sent send_some(int fd, const std::string& out, std::size_t& out_pos, std::optional<FilePart>& file, std::size_t budget,
               bool& progress) {
  while (budget > 0) {
    ssize_t sent;
    if (out_pos < out.size()) {
      // A head with a file part behind it leaves in the same segment.
      int more = file && file->length > 0 ? MSG_MORE : 0;
      sent = ::send(fd, out.data() + out_pos, std::min(out.size() - out_pos, budget), MSG_NOSIGNAL | more);
    } else if (file && file->length > 0) {
      // From the file to the socket, through no buffer of ours.
      auto offset = static_cast<off_t>(file->offset);
      sent = ::sendfile(fd, file->fd->get(), &offset, std::min<std::uint64_t>(file->length, budget));
      if (sent == 0) return Sent::failed;  // the file shrank: the promised length cannot be kept
    } else {
      return Sent::all;
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
      return Sent::failed;
    }
    progress = true;
    budget -= std::min(budget, static_cast<std::size_t>(sent));
    if (out_pos < out.size()) {
      out_pos += static_cast<std::size_t>(sent);
    } else {
      file->offset += static_cast<std::uint64_t>(sent);
      file->length -= static_cast<std::uint64_t>(sent);
    }
  }
  return Sent::more;
}

std::size_t cached_bytes(const FilePart& file, std::size_t most) {
  // A read that only takes what is cached (RWF_NOWAIT), into a scratch
  // buffer; sendfile then finds the same pages there.
  thread_local std::unique_ptr<char[]> scratch;
  constexpr std::size_t scratch_size = 64 * 1024;
  if (!scratch) scratch = std::make_unique<char[]>(scratch_size);
  most = static_cast<std::size_t>(std::min<std::uint64_t>({file.length, most, scratch_size}));
  if (most == 0 || !file.fd) return 0;
  iovec into{scratch.get(), most};
  ssize_t got;
  do {
    got = ::preadv2(file.fd->get(), &into, 1, static_cast<off_t>(file.offset), RWF_NOWAIT);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t unsent_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0 ? static_cast<std::size_t>(queued) : unsent_unknown;
}

PipeSignalBlocked::PipeSignalBlocked() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

PipeSignalBlocked::~PipeSignalBlocked() {
  timespec none{};
  if (!sigismember(&old_, SIGPIPE))
    while (::sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace framework
