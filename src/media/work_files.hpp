// The pieces an export's job, pipeline and encoder runs share: the cancel
// flag, the progress reporter, the scratch folder, and the two writers that
// place files. Neither writer ever replaces an existing file: a delivery
// into the user's folder is refused when its name is taken, even when the
// file appears while the copy is being made.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace clipwright {

inline constexpr std::string_view export_cancelled = "Export cancelled. Original recordings were not changed.";
inline constexpr std::string_view export_exists = "An export with that name already exists.";
inline constexpr std::string_view progress_event = "clipwright-export-progress";

// Set once, to true, by the cancel command; never reset.
using CancelFlag = std::atomic<bool>;

// export_cancelled once the flag is set.
base::Status cancelled(const CancelFlag& flag);

// Sends one progress text for the job it was made for; failures are ignored.
using Progress = std::function<void(const std::string& message)>;

// The work folder of one export: "bmexp-" and 32 hex digits in the system
// temporary folder, mode 0700 (decoded litigation video must not be readable
// by other local users). Going away deletes everything in it but folders
// (files, links never followed, pipes) and then the folder if it is empty;
// errors are ignored.
class Scratch {
 public:
  static base::Result<Scratch> create();
  // The same in a given parent folder.
  static base::Result<Scratch> create_in(const std::filesystem::path& parent);
  // A private folder of the same kind at exactly `path` (a new name).
  static base::Result<Scratch> create_at(std::filesystem::path path);

  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Copies `source` to a new ".{id}.partial" beside `destination`, synced,
// then moves it into place without ever replacing a file: export_exists
// when the name is taken. The copy goes in bounded pieces and looks at
// `cancel` between them; a source that is slow to deliver (a stalled share,
// a FIFO) is waited for in short polls, never in a blocking open or read,
// and the written pieces are flushed as it goes, so a cancel is seen within
// a fraction of a second: export_cancelled. Any flush that fails, of a
// piece, of the whole or of the folder once the file is in place, fails the
// copy with the system's text. The temporary never outlives a failure or a
// cancel, nor does the file under the name when its folder flush failed.
base::Status copy_output(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const CancelFlag& cancel);

// Test seam of copy_output's flushes: when set, asked before each one with
// its step and the offset of the first byte it covers (0 for the final
// sync); an errno it answers fails that flush as the system would.
enum class FlushStep { write_behind, wait_behind, final_sync };
using FlushFault = int (*)(FlushStep step, std::uint64_t from);
void set_flush_fault_for_testing(FlushFault fault);

// Creates `path` (it must not exist; 0666 before the umask), writes the
// bytes and syncs. A file created before a write failed stays.
base::Status write_new(const std::filesystem::path& path, std::string_view bytes);

// A new version-4 UUID as 32 lower-case hexadecimal digits.
std::string simple_uuid();

}  // namespace clipwright
