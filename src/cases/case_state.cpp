#include "cases/case_state.hpp"

#include "platform/app_paths.hpp"

namespace cases {

CaseState::CaseState() : data_folder_([] { return platform::app_data_dir(); }) {}

CaseState::CaseState(std::filesystem::path data_folder)
    : data_folder_([folder = std::move(data_folder)]() -> base::Result<std::filesystem::path> {
        return folder;
      }) {}

CaseState::CaseState(DataFolder data_folder) : data_folder_(std::move(data_folder)) {}

}  // namespace cases
