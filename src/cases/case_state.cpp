/*
 * Sets the data folder from one of three sources and implements opening turns and held-name
 * release. take waits on freed_ until no Turn holds the same path, then records it. The Turn's
 * destructor erases the path and wakes all waiters, and each one re-checks its own folder.
 */
#include "cases/case_state.hpp"

#include "platform/app_paths.hpp"

namespace cases {

CaseState::CaseState() : data_folder_([] { return platform::app_data_dir(); }) {}

CaseState::CaseState(std::filesystem::path data_folder)
    : data_folder_([folder = std::move(data_folder)]() -> base::Result<std::filesystem::path> {
        return folder;
      }) {}

CaseState::CaseState(DataFolder data_folder) : data_folder_(std::move(data_folder)) {}

OpeningTurns::Turn OpeningTurns::take(const std::filesystem::path& root) {
  std::filesystem::path held = root;  // copied first: nothing below may fail once it is taken
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !taken_.contains(held); });
  taken_.insert(held);
  return Turn(*this, std::move(held));
}

OpeningTurns::Turn::~Turn() {
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.taken_.erase(root_);
  }
  // Uses notify_all because waiters may want different folders; a single woken waiter for another
  // path would go back to sleep and leave the right one waiting.
  owner_.freed_.notify_all();
}

HeldName::HeldName(HeldNames& names, TargetName name) : names_(&names), name_(std::move(name)) {}

HeldName::HeldName(HeldName&& other) noexcept
    : names_(std::exchange(other.names_, nullptr)), name_(std::move(other.name_)) {}

HeldName& HeldName::operator=(HeldName&& other) noexcept {
  if (this != &other) {
    release();
    names_ = std::exchange(other.names_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void HeldName::release() noexcept {
  if (!names_) return;
  // A failed lock only makes every later begin refuse; nothing to undo.
  if (auto names = names_->lock()) {
    auto found = (*names)->find(name_);
    // Erasing one iterator removes a single copy, since the multiset can hold the same name for
    // several uploads.
    if (found != (*names)->end()) (*names)->erase(found);
  }
  names_ = nullptr;
}

}  // namespace cases
