// The run-time scope of the file-system plug-in: the files and folders the
// user picked in a dialog (or dropped on a window that takes drops). It
// starts empty, only grows, and is separate from the asset scope.
//
// A pick is kept in two forms, the path as the user reached it and its
// canonical form (links resolved), so a pick through a linked folder
// matches either way. A path is allowed only when both its own form and its
// canonical form are in scope: a link inside a granted folder that leads
// out of it does not widen the scope. The native file commands and the
// file-system plug-in ask the same question.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace framework {

class FsScope {
 public:
  enum class Kind { file, directory };  // directory: the folder and everything beneath it
  struct Entry {
    std::filesystem::path path;  // absolute and normal
    Kind kind = Kind::file;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Adds a pick. The path must be absolute, without a ".." component;
  // a file need not exist yet (a save dialog's name).
  base::Status allow_file(const std::filesystem::path& path);
  base::Status allow_directory(const std::filesystem::path& path);

  // Puts saved entries back as they were (not resolved again); entries that
  // are not absolute and normal are skipped. Does not call the listener.
  void restore(const std::vector<Entry>& entries);

  // A file that is never allowed, whatever was picked: the scope's own
  // saved copy, and the temporaries written beside it.
  void forbid(const std::filesystem::path& file);

  // Whether the page may use `path`: absolute, no "..", no NUL; its normal
  // form and its canonical form (resolved as far as it exists) both in
  // scope and neither forbidden.
  bool allows(const std::filesystem::path& path) const;

  // The same for a path that is already real (read back from an open
  // descriptor): only its own form is looked at.
  bool allows_real(const std::filesystem::path& real) const;

  std::vector<Entry> entries() const;

  // Called after every change that added an entry, outside the scope's
  // lock, on the thread that made it.
  void on_change(std::function<void()> listener);

 private:
  base::Status add(const std::filesystem::path& path, Kind kind);
  bool covered(const std::filesystem::path& normal) const;  // lock held
  bool forbidden(const std::filesystem::path& normal) const;  // lock held

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::filesystem::path> forbidden_;
  std::vector<std::function<void()>> listeners_;
};

// The normal form of an absolute path ("." and empty components dropped,
// no trailing "/"), or nothing for a relative path, one with a ".."
// component or a NUL byte.
std::optional<std::filesystem::path> normal_absolute(const std::filesystem::path& path);

// The real path of an open descriptor (through /proc/self/fd).
std::optional<std::filesystem::path> descriptor_real_path(int fd);

}  // namespace framework
