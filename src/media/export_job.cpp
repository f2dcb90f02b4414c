/*
 * Keeps exports to one at a time through a guarded slot that holds the running job's id, cancel
 * flag and rendering mark. The export command fills the slot under its lock and drops the lock
 * while the folder panel is open. It then retakes the lock to mark the render as begun, and leaves
 * clearing the slot to `SlotRelease` on every return after that. Shutdown and cancel set the
 * shared flag under the same lock; shutdown then polls the slot until the export that was
 * rendering has left it.
 */
#include "media/export_job.hpp"

#include <thread>
#include <unordered_set>

#include "cases/media_links.hpp"
#include "framework/caller_guard.hpp"
#include "platform/helpers.hpp"

namespace clipwright {
namespace fs = std::filesystem;

namespace {

// Clears the slot when the export ends, however it ends.
class SlotRelease {
 public:
  explicit SlotRelease(ExportState& exports) : exports_(&exports) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() { (void)release(); }

  // Runs at most once: the pointer is swapped to null first, so the explicit call in `finish` and
  // the destructor never clear the slot twice, and a second call reports success. A poisoned lock
  // leaves the slot as it was, and the clear is not retried.
  base::Status release() {
    if (!exports_) return {};
    auto slot = std::exchange(exports_, nullptr)->slot().lock();
    if (!slot) return base::fail(err(slot.error()));
    (**slot).reset();
    return {};
  }

 private:
  ExportState* exports_;
};

}  // namespace

base::Result<fs::path> encoder_beside(const base::Result<fs::path>& executable, std::string_view no_parent) {
  if (!executable) return base::fail(executable.error());
  fs::path folder = executable->parent_path();
  if (folder.empty()) return base::fail(std::string(no_parent));
  // Example: an executable at /App/MacOS/clipwright gives /App/MacOS/../Helpers/ffmpeg; the path
  // is not normalized.
  return folder / ".." / "Helpers" / "ffmpeg";
}

ExportState::ExportState(MediaSettings settings) { configure(std::move(settings)); }

MediaSettings ExportState::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void ExportState::configure(MediaSettings settings) {
  // The default is filled in before the lock is taken, so `settings()` hands out a callable
  // executable lookup even when none was given.
  if (!settings.executable) settings.executable = [] { return platform::executable_path(); };
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

base::Result<std::vector<std::string>> clipwright_export(const framework::Caller& caller, cases::CaseState& cases,
                                                         framework::AssetScope& scope, ExportState& exports,
                                                         const Request& request, const FolderPicker& pick_folder,
                                                         const ProgressFactory& progress) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  if (auto valid = validate(request); !valid) return base::fail(valid.error());

  std::vector<std::string> paths;
  // Each linked path is checked once, in the order of its first appearance.
  std::unordered_set<std::string> seen;
  for (const auto& clip : request.clips)
    for (const auto& cut : clip.segments)
      if (seen.insert(cut.path).second) paths.push_back(cut.path);
  auto linked = cases::case_media_select(caller, cases, scope, request.token, paths);
  if (!linked) return base::fail(linked.error());

  auto cancel = std::make_shared<CancelFlag>(false);
  {
    auto slot = exports.slot().lock();
    if (!slot) return base::fail(err(slot.error()));
    // Tested under the same lock that `shutdown` holds while it sets the mark, so no export can
    // take the slot after shutdown has looked at it.
    if (exports.shut_down()) return base::fail(std::string(export_cancelled));
    if ((**slot).has_value()) return base::fail(std::string(export_running));
    **slot = RunningExport{request.job, cancel};
  }
  SlotRelease release(exports);

  auto finish = [&](base::Result<std::vector<std::string>> result) -> base::Result<std::vector<std::string>> {
    // Clearing here, rather than in the destructor, lets a poisoned lock replace the result with
    // its error; the destructor would only swallow it.
    if (auto cleared = release.release(); !cleared) return base::fail(cleared.error());
    return result;
  };

  auto folder = pick_folder(folder_title);
  if (!folder) return finish(base::fail(folder.error()));
  // A closed panel is not an error: the slot is cleared and an empty list is answered.
  if (!*folder) return finish(std::vector<std::string>{});
  const MediaSettings settings = exports.settings();
  auto encoder = encoder_beside(settings.executable(), no_application_directory);
  if (!encoder) return finish(base::fail(encoder.error()));
  Progress report = progress ? progress(request.job) : Progress{};
  {
    // A shutdown from here on waits for the render; one before it has
    // already set the flag, which the render checks first.
    auto slot = exports.slot().lock();
    if (!slot) return finish(base::fail(err(slot.error())));
    if (**slot) (**slot)->rendering = true;
  }
  return finish(render(request, **folder, *encoder, *cancel, report, request.job, settings.render));
}

void ExportState::shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<CancelFlag> cancel;
  {
    auto slot = slot_.lock();
    if (!slot) return;
    shut_down_ = true;
    std::optional<RunningExport>& running = **slot;
    if (!running) return;
    running->cancel->store(true, std::memory_order_seq_cst);
    if (!running->rendering) return;
    cancel = running->cancel;
  }
  // The slot is cleared once the render has returned.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto slot = slot_.lock();
    // Ends when the slot is empty, cannot be locked, or holds another export, told apart by the
    // identity of its cancel flag. With the 30 s default and 10 ms sleeps, that is at most about
    // 3,000 looks.
    if (!slot || !**slot || (**slot)->cancel != cancel) return;
  }
}

base::Status clipwright_export_cancel(const framework::Caller& caller, ExportState& exports, const std::string& job) {
  if (caller.window != "main") return base::fail(std::string(main_required));
  auto slot = exports.slot().lock();
  if (!slot) return base::fail(err(slot.error()));
  std::optional<RunningExport>& running = **slot;
  // A job id that does not match, or no running export at all, still answers success.
  if (running && running->job == job) running->cancel->store(true, std::memory_order_seq_cst);
  return {};
}

}  // namespace clipwright
