/*
 * Converts launch requests to and from JSON and appends them to the instance queue. Writing always
 * emits all three keys, with null for an absent value. Reading needs an object with a string `id`,
 * treats each optional field as a string, null or missing, and rejects any other shape. enqueue
 * holds the queue lock for both the size check and the append, so a full queue refuses the new
 * request instead of dropping an older one.
 */
#include "cases/launch_request.hpp"

namespace cases {
namespace {

template <class Json>
Json optional_text(const std::optional<std::string>& value) {
  // Both branches become Json so the conditional has one type; an absent value is written as JSON
  // null, not left out.
  return value ? Json(*value) : Json(nullptr);
}

// A string, or absent for null or a missing key; false for any other type.
bool read_optional(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // A missing key and null both leave `out` as it was, which the parser sets to absent beforehand.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LaunchRequest& request) {
  out = nlohmann::ordered_json::object();
  out["id"] = request.id;
  out["casePath"] = optional_text<nlohmann::ordered_json>(request.case_path);
  out["project"] = optional_text<nlohmann::ordered_json>(request.project);
}

void to_json(nlohmann::json& out, const LaunchRequest& request) {
  out = nlohmann::json::object();
  out["id"] = request.id;
  out["casePath"] = optional_text<nlohmann::json>(request.case_path);
  out["project"] = optional_text<nlohmann::json>(request.project);
}

std::optional<LaunchRequest> launch_request_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  // Both optional fields start absent; read_optional only assigns when the key holds a string.
  LaunchRequest request{id->get<std::string>(), std::nullopt, std::nullopt};
  if (!read_optional(value, "casePath", request.case_path)) return std::nullopt;
  if (!read_optional(value, "project", request.project)) return std::nullopt;
  return request;
}

bool enqueue(InstanceState& state, LaunchRequest request) {
  auto queue = state.queue.lock();
  // The size test and the push happen under one lock, so two launches racing at seven queued
  // cannot both get in; a ninth request is refused while eight wait.
  if (!queue || (*queue)->size() >= max_queued_requests) return false;
  (*queue)->push_back(std::move(request));
  return true;
}

}  // namespace cases
