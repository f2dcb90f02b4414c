#include "cases/case_state.hpp"

#include "platform/app_paths.hpp"

namespace cases {

CaseState::CaseState() : data_folder_([] { return platform::app_data_dir(); }) {}

CaseState::CaseState(std::filesystem::path data_folder)
    : data_folder_([folder = std::move(data_folder)]() -> base::Result<std::filesystem::path> {
        return folder;
      }) {}

CaseState::CaseState(DataFolder data_folder) : data_folder_(std::move(data_folder)) {}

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
    if (found != (*names)->end()) (*names)->erase(found);
  }
  names_ = nullptr;
}

}  // namespace cases
