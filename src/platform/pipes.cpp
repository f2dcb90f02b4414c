/*
 * Waits in poll before each read or write, so every wait can honour an optional deadline.
 * read_to_end and exchange share read_some, which keeps up to a cap and drains the rest; exchange
 * writes and reads in one loop. LineReader keeps a buffer and flags across calls to hand out one
 * line per call.
 */
#include "platform/pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

int poll_timeout(const std::optional<Deadline>& deadline) {
  if (!deadline) return -1;
  // duration_cast truncates, so 1500.7 ms left becomes 1500 and then a 1501 ms poll; waits are
  // capped at a minute, after which the caller's loop polls again.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Whole milliseconds, rounded up so a short wait does not spin.
  return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

bool expired(const std::optional<Deadline>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One read into `sink` (kept up to `keep`); false at the end of the stream.
base::Result<bool> read_some(int fd, std::string& sink, std::size_t keep, bool& overflow) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    // EAGAIN after a poll wakeup means nothing to read yet; answering true sends the caller back
    // to poll.
    if (errno == EINTR || errno == EAGAIN) return true;
    return base::fail(base::last_os_error());
  }
  if (n == 0) return false;
  // Bytes past `keep` are still read and dropped so the writer never stalls; keep 10, sink 8, read
  // 5: takes 2 and sets overflow.
  std::size_t room = keep > sink.size() ? keep - sink.size() : 0;
  std::size_t take = std::min(room, static_cast<std::size_t>(n));
  sink.append(buffer, take);
  if (take < static_cast<std::size_t>(n)) overflow = true;
  return true;
}

}  // namespace

base::Result<ReadResult> read_to_end(int fd, std::size_t keep, std::optional<Deadline> deadline) {
  make_nonblocking(fd);
  ReadResult result;
  for (;;) {
    if (expired(deadline)) {
      result.timed_out = true;
      return result;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (n == 0) continue;
    auto more = read_some(fd, result.bytes, keep, result.overflow);
    if (!more) return base::fail(more.error());
    if (!*more) return result;
  }
}

base::Result<Exchange> exchange(base::UniqueFd input, base::UniqueFd output, std::string_view request,
                                std::size_t keep, std::optional<Deadline> deadline) {
  make_nonblocking(input.get());
  make_nonblocking(output.get());
  Exchange result;
  std::size_t sent = 0;
  // With nothing to send, closing input at once gives the helper end-of-file and leaves only the
  // reply to poll.
  if (request.empty()) input.reset();
  bool reading = true;
  while (reading) {
    if (expired(deadline)) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
    nfds_t count = input ? 2 : 1;
    int n = ::poll(fds, count, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (n == 0) continue;
    // Error and hang-up wake the write as well, so a closed input shows up as a failed write.
    if (input && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(input.get(), request.data() + sent, request.size() - sent);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        if (sent == request.size()) input.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // EPIPE: the helper closed its input without taking everything.
        result.request_incomplete = true;
        input.reset();
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      auto more = read_some(output.get(), result.reply, keep, result.overflow);
      if (!more) return base::fail(more.error());
      // The loop stops only at the reply's end or the deadline, whatever became of the request.
      if (!*more) reading = false;
    }
  }
  // Input still open means the loop ended, by deadline or by the reply's end, before the last byte
  // was written.
  if (input && sent < request.size()) result.request_incomplete = true;
  return result;
}

base::Result<LineReader::Next> LineReader::next(std::optional<Deadline> deadline) {
  for (;;) {
    // Lines already buffered come first.
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf == std::string::npos) break;
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (skipping_) {
        skipping_ = false;
        return Next{Kind::too_long, {}};
      }
      // A complete line over the cap, say cap 4 and "hello\n", is dropped whole and reported.
      if (line.size() > max_line_) return Next{Kind::too_long, {}};
      return Next{Kind::line, std::move(line)};
    }
    // No newline is buffered here, so the buffer is the start of one line already longer than the
    // cap.
    if (buffer_.size() > max_line_) {
      // Keep nothing of a line that is already too long; remember to drop
      // the rest of it up to its "\n".
      buffer_.clear();
      skipping_ = true;
    }
    if (ended_) {
      if (skipping_) {
        skipping_ = false;
        return Next{Kind::too_long, {}};
      }
      // Text left without a newline at the end is the last line; the next call answers end.
      if (!buffer_.empty()) return Next{Kind::line, std::exchange(buffer_, {})};
      return Next{Kind::end, {}};
    }
    if (expired(deadline)) return Next{Kind::timed_out, {}};
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error());
    }
    if (n == 0) continue;
    char chunk[65536];
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::last_os_error());
    }
    if (r == 0) {
      ended_ = true;
      continue;
    }
    std::string_view piece(chunk, static_cast<std::size_t>(r));
    if (skipping_) {
      auto lf = piece.find('\n');
      if (lf == std::string_view::npos) continue;
      skipping_ = false;
      // The text after the newline starts the next line; each overlong line is reported once.
      buffer_.append(piece.substr(lf + 1));
      return Next{Kind::too_long, {}};
    }
    buffer_.append(piece);
  }
}

}  // namespace platform
