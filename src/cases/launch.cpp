/*
 * Answers the page's launch query. A queued launch request with a case path opens that case.
 * Failing that, an already open case is reported; failing that, the "--case" and "--clipwright"
 * process arguments decide. The answer is {"info", "project"}, only {"info"} for a case already
 * open, or null when nothing is to be opened.
 */
#include "cases/launch.hpp"

#include <algorithm>
#include <optional>

#include "base/uuid.hpp"
#include "cases/case_folder.hpp"
#include "cases/case_instance.hpp"
#include "framework/caller_guard.hpp"

namespace cases {
namespace {

using nlohmann::ordered_json;

ordered_json answer(const CaseInfo& info, const std::optional<std::string>& project) {
  ordered_json out = ordered_json::object();
  out["info"] = info;
  out["project"] = project ? ordered_json(*project) : ordered_json(nullptr);
  return out;
}

std::optional<LaunchRequest> take_front(std::deque<LaunchRequest>& queue) {
  if (queue.empty()) return std::nullopt;
  LaunchRequest front = std::move(queue.front());
  queue.pop_front();
  return front;
}

}  // namespace

base::Result<ordered_json> case_launch(const framework::Caller& caller, InstanceState& instance,
                                       CaseState& state, const ArgumentSource& source) {
  if (auto allowed = framework::guard(caller); !allowed) return base::fail(allowed.error());
  // The arguments are fetched first, so a failing source answers before any queued request is
  // taken.
  auto arguments = source();
  if (!arguments) return base::fail(arguments.error());

  std::optional<LaunchRequest> request;
  {
    auto queue = instance.queue.lock();
    if (!queue) return lock_failure(queue.error());
    // Each call takes at most the front request. One without a case path is still consumed and
    // falls through to the later checks.
    request = take_front(**queue);
  }
  if (request && request->case_path) {
    auto info = open_root(*request->case_path, state);
    if (!info) return base::fail(info.error());
    return answer(*info, request->project);
  }

  {
    auto open = state.open.lock();
    if (!open) return lock_failure(open.error());
    // The first open case in the map's order is reported, with no "project" key.
    if (!(*open)->empty()) {
      ordered_json out = ordered_json::object();
      out["info"] = (*open)->begin()->second.info;
      return out;
    }
  }

  const auto& list = *arguments;
  auto case_flag = std::find(list.begin(), list.end(), "--case");
  if (case_flag == list.end()) return ordered_json(nullptr);
  // "--case" as the last argument has no path after it and is refused.
  if (case_flag + 1 == list.end()) return refuse(missing_case_path);
  std::optional<std::string> project;
  auto project_flag = std::find(list.begin(), list.end(), "--clipwright");
  // A "--clipwright" with nothing after it is ignored. One that is not a UUID refuses before any
  // case is opened.
  if (project_flag != list.end() && project_flag + 1 != list.end()) {
    if (!base::parse_uuid(project_flag[1])) return refuse(invalid_clipwright_project);
    project = project_flag[1];
  }
  auto info = open_root(case_flag[1], state);
  if (!info) return base::fail(info.error());
  return answer(*info, project);
}

base::Result<ordered_json> case_launch(const framework::Caller& caller, InstanceState& instance,
                                       CaseState& state) {
  // Reads the arguments of the running process.
  return case_launch(caller, instance, state, [] { return case_instance::process_arguments(); });
}

}  // namespace cases
