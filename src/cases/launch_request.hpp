// A case-open request, passed from a second launch (or an opened shortcut
// file) to the running instance and on to the page, and the queue in which
// accepted requests wait until the page claims them.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>  // guarded.hpp uses std::exchange

#include <nlohmann/json.hpp>

#include "base/guarded.hpp"

namespace cases {

struct LaunchRequest {
  std::string id;                         // UUID text naming this request
  std::optional<std::string> case_path;   // the case folder to open
  std::optional<std::string> project;     // a clip-project UUID to show in it

  bool operator==(const LaunchRequest&) const = default;
};

// Keys `id`, `casePath`, `project`; an absent value is written as null.
// The ordered form keeps that order; the plain form sorts the keys.
void to_json(nlohmann::ordered_json& out, const LaunchRequest& request);
void to_json(nlohmann::json& out, const LaunchRequest& request);

// An object whose `id` is a string and whose `casePath` and `project` are
// each a string, null or absent (null and absent mean absent); other keys
// are ignored. Anything else gives nothing. Nothing is validated further.
std::optional<LaunchRequest> launch_request_from_json(const nlohmann::json& value);

inline constexpr std::size_t max_queued_requests = 8;

// Managed state: requests accepted from other launches and from opened
// shortcut files, first in, first out. It never holds more than
// max_queued_requests. Requests leave it only when the page claims one by
// id (case_open_request) or case_launch takes the front one. This lock
// comes before every lock of CaseState.
struct InstanceState {
  base::Guarded<std::deque<LaunchRequest>> queue;
};

// Appends at the back. False, and nothing queued, when the lock is
// poisoned or the queue is full.
bool enqueue(InstanceState& state, LaunchRequest request);

}  // namespace cases
