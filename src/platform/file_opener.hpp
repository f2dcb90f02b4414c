// Opening a file or folder in the desktop's default application, as a
// double click in the file manager would. The launch goes through GIO's
// default handler for the file's URI: the application registered for the
// file's content type is started and not waited for. Debian's "open" is
// not a file opener, so no program is looked up by that name.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"

namespace platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Starts the default application for `path` (absolute). Returns once it
  // has been started; the launcher's error text when none could be.
  virtual base::Status open(const std::filesystem::path& path) = 0;
};

// The desktop's own opener (GIO).
std::shared_ptr<FileOpener> make_desktop_file_opener();

}  // namespace platform
