// Sending an answer on a non-blocking socket, for the loopback servers:
// the bytes in memory, then a part of a file straight from the file by
// sendfile (which may wait on the file's reads, so not on the loop), as
// far as the socket takes them now.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/loopback_server.hpp"

namespace framework {

// How far one go at sending an answer got.
enum class Sent { all, blocked, more, failed };

// Sends what the socket takes now of `out` from `out_pos`, then of the
// file part, up to `budget` bytes; `progress` is set when any went.
Sent send_some(int fd, const std::string& out, std::size_t& out_pos, std::optional<FilePart>& file, std::size_t budget,
               bool& progress);

// How much of the file part's first `most` bytes can be read without
// waiting on the disk or the network: what is in the page cache. 0 where
// the file system cannot tell (FUSE, network file systems, tmpfs), so a
// part there goes on a thread that may wait.
std::size_t cached_bytes(const FilePart& file, std::size_t most);

constexpr std::size_t unsent_unknown = SIZE_MAX;

// Bytes written to the socket that the client has not taken yet;
// unsent_unknown when the socket cannot tell.
std::size_t unsent_bytes(int fd);

// sendfile has no MSG_NOSIGNAL: while serving, a client gone mid-file is an
// EPIPE error on the loop's thread and on its workers (started from it,
// they keep its mask), not a signal, whether or not the process ignores
// SIGPIPE. One raised on the loop's thread is taken before the mask returns.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked();
  ~PipeSignalBlocked();
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t pipe_{}, old_{};
};

}  // namespace framework
