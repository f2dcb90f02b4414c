// Walking a relative path from an open folder without following links.
// Each folder is opened from the one before with O_NOFOLLOW, so what the
// caller opens through `dir` lies beneath the starting folder whatever
// happens to the path's spelling meanwhile; a link anywhere on the way
// (a dangling one included) stops the walk.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace base {

struct Walked {
  UniqueFd dir;                        // the folder holding `name`; invalid when a folder on the way is missing
  std::string name;                    // the last component
  std::optional<struct stat> status;   // of `name`, not following links, when it exists
};

struct WalkOptions {
  // Make missing folders on the way (mode 0777 before the umask), each
  // flushed into its parent; never the last component.
  bool create = false;
  // Runs on each component, in order, before it is looked at; its error ends the walk.
  std::function<Status(const std::string& component)> check;
  // The error for a link met on the way.
  std::string link_error = "The path goes through a symbolic link.";
};

// Walks `parts` (at least one) from `root_fd`. A component that is empty,
// "." or "..", or holds a "/" is refused after the check has run.
// Errors: options.link_error, the check's own error, "invalid path
// component", or an I/O error's text.
Result<Walked> walk_beneath(int root_fd, std::span<const std::string> parts, const WalkOptions& options);

// Opens `name` in the folder of `dir_fd` without following a link and
// without blocking on a FIFO or device (flags get O_NOFOLLOW | O_NONBLOCK),
// and reads its status. The caller decides what a non-regular file means.
struct OpenedFile {
  UniqueFd fd;
  struct stat status;
};
Result<OpenedFile> open_in(int dir_fd, const std::string& name, int flags, int mode = 0666);

}  // namespace base
