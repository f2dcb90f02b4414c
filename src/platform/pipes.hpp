// Talking to a helper program over its pipes without ever blocking on it:
// reads keep at most a stated number of bytes (the rest is drained and
// discarded, so a chatty helper never stalls on a full pipe), every wait
// can carry a deadline, and a request is written while the reply is read,
// so a helper that answers before reading cannot deadlock us. SIGPIPE is
// ignored in this program: a helper that stops reading shows as a flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

struct ReadResult {
  std::string bytes;       // at most `keep` bytes
  bool overflow = false;   // more came and was discarded
  bool timed_out = false;  // the deadline came before the end
};

// Reads `fd` to its end (or the deadline), keeping at most `keep` bytes.
base::Result<ReadResult> read_to_end(int fd, std::size_t keep, std::optional<Deadline> deadline = {});

struct Exchange {
  std::string reply;                // at most `keep` bytes
  bool overflow = false;            // more reply came and was discarded
  bool request_incomplete = false;  // the helper closed its input before taking the whole request
  bool timed_out = false;
};

// Writes `request` to `input` and closes it, while reading `output` to its
// end, keeping at most `keep` bytes of it.
base::Result<Exchange> exchange(base::UniqueFd input, base::UniqueFd output, std::string_view request,
                                std::size_t keep, std::optional<Deadline> deadline = {});

// Splits a pipe's output into lines ("\n"; a "\r" before it stays). A line
// longer than the cap is consumed and reported as too_long, not returned.
class LineReader {
 public:
  enum class Kind { line, too_long, end, timed_out };
  struct Next {
    Kind kind;
    std::string text;  // the line, without its "\n"
  };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line. At the end, a last line without "\n" is returned first.
  // Without a deadline it waits as long as the writer keeps the pipe open.
  base::Result<Next> next(std::optional<Deadline> deadline = {});

 private:
  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  bool skipping_ = false;  // inside a line that is too long
  bool ended_ = false;
};

}  // namespace platform
