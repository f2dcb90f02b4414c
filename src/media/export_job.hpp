// Export jobs: one export at a time in the whole application. The export
// command checks its caller and request, re-checks every recording against
// the case's recording links, takes the one slot, asks for a folder and
// hands the request to the render; whatever happens after the slot is taken,
// it is cleared before the command answers. The cancel command sets the
// running job's flag when its id matches byte for byte. The end of the
// program cancels the running export and waits for its render to end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "cases/case_state.hpp"
#include "framework/asset_scope.hpp"
#include "framework/caller.hpp"
#include "media/render.hpp"
#include "media/request.hpp"
#include "media/work_files.hpp"

namespace clipwright {

inline constexpr std::string_view export_running = "Another export is already running.";
inline constexpr std::string_view folder_title = "Choose folder for Clipwright videos";
inline constexpr std::string_view main_required = "Main workspace required";
inline constexpr std::string_view no_application_directory = "Application directory is missing";

// How long the end of the program waits at most for a cancelled render.
// Its encoder goes within one poll and a copy into the export folder at its
// next piece, so this is only the last resort for a system call that never
// returns (a file system that stopped answering).
inline constexpr std::chrono::seconds shutdown_wait{30};

// Where the encoder is found and how exports and waveforms work. The
// encoder is "../Helpers/ffmpeg" beside the running executable; the shell
// hands in the encoder's installation check (render.supervision); tests name
// another executable path (that of a built bundle) and shorter limits.
struct MediaSettings {
  std::function<base::Result<std::filesystem::path>()> executable;  // default: the running one
  RenderSetup render;
};

// The encoder beside `executable`, or `no_parent` when it has no folder.
base::Result<std::filesystem::path> encoder_beside(const base::Result<std::filesystem::path>& executable,
                                                   std::string_view no_parent);

struct RunningExport {
  std::string job;
  std::shared_ptr<CancelFlag> cancel;
  // Set when the folder is chosen: from then on an encoder may run and a
  // scratch folder exist.
  bool rendering = false;
};

class ExportState {
 public:
  explicit ExportState(MediaSettings settings = {});
  // A copy, so a change made meanwhile never reaches a running export.
  MediaSettings settings() const;
  // For a host that places the encoder elsewhere (tests).
  void configure(MediaSettings settings);
  base::Guarded<std::optional<RunningExport>>& slot() { return slot_; }

  // The end of the program: no export starts any more, and the running one
  // is cancelled. Once its render has begun, this waits up to `limit` for
  // the render to end (encoder reaped, scratch folder removed); an export
  // still at its folder panel ends at the render's first check instead.
  void shutdown(std::chrono::milliseconds limit = shutdown_wait);
  // Read under the slot's lock, as shutdown sets it.
  bool shut_down() const { return shut_down_.load(); }

 private:
  mutable std::mutex settings_mutex_;
  MediaSettings settings_;
  base::Guarded<std::optional<RunningExport>> slot_;
  std::atomic<bool> shut_down_{false};
};

using FolderPicker = std::function<base::Result<std::optional<std::filesystem::path>>(std::string_view title)>;
// A progress reporter bound to one job text.
using ProgressFactory = std::function<Progress(const std::string& job)>;

// The delivered paths; empty when the folder panel was closed.
base::Result<std::vector<std::string>> clipwright_export(const framework::Caller& caller, cases::CaseState& cases,
                                                         framework::AssetScope& scope, ExportState& exports,
                                                         const Request& request, const FolderPicker& pick_folder,
                                                         const ProgressFactory& progress);

base::Status clipwright_export_cancel(const framework::Caller& caller, ExportState& exports, const std::string& job);

}  // namespace clipwright
