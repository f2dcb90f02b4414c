/*
 * Turns a plug-in call's payload into typed arguments. object() checks that the payload is JSON
 * and an object, and reads null as an empty object. Each reader then finds its member through
 * member(), so absent and null count alike, and refuses the call on a missing or mistyped value. A
 * reader that returns nothing has already answered the call, so the handler stops without
 * answering again.
 */
#include "framework/plugin_args.hpp"

#include "base/json_strict.hpp"

namespace framework::args {

const nlohmann::json* object(Invocation& call) {
  // Static, so the returned pointer stays valid after the call returns; a null payload maps to it,
  // and every lookup on an absent body then finds nothing.
  static const nlohmann::json empty = nlohmann::json::object();
  // A payload holding any alternative other than JSON is refused as expected_json.
  auto* json = std::get_if<nlohmann::json>(&call.payload);
  if (!json) {
    call.responder.reject(refusal::expected_json(call.command));
    return nullptr;
  }
  if (json->is_null()) return &empty;
  if (!json->is_object()) {
    call.responder.reject(refusal::invalid_argument(call.command, "payload", "expected a JSON object"));
    return nullptr;
  }
  return json;
}

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  // Null counts as absent, so {"title": null} and {} both make optional readers take their
  // fallback and required readers report a missing argument.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text(Invocation& call, const nlohmann::json& args, const char* key) {
  auto* value = member(args, key);
  if (!value) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  // An empty string is refused too: {"path": ""} gets invalid_argument, not missing_argument.
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected a non-empty string"));
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::uint64_t> u64(Invocation& call, const nlohmann::json& args, const char* key) {
  auto* value = member(args, key);
  if (!value) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  // The number check is left to base::json_u64, and its result is returned as is, so the caller
  // gets nothing exactly when the refusal was sent.
  auto number = base::json_u64(*value);
  if (!number) call.responder.reject(refusal::invalid_argument(call.command, key, "expected an unsigned integer"));
  return number;
}

std::optional<bool> flag(Invocation& call, const nlohmann::json& args, const char* key) {
  auto* value = member(args, key);
  if (!value) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  if (!value->is_boolean()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected true or false"));
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::vector<std::string>> texts(Invocation& call, const nlohmann::json& args, const char* key) {
  auto* value = member(args, key);
  if (!value) {
    call.responder.reject(refusal::missing_argument(call.command, key));
    return std::nullopt;
  }
  std::vector<std::string> list;
  // One non-string item refuses the whole list; the items read before it are dropped with `list`.
  bool ok = value->is_array();
  if (ok) {
    for (const auto& item : *value) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      list.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected a list of strings"));
    return std::nullopt;
  }
  return list;
}

std::optional<std::optional<std::string>> optional_text(Invocation& call, const nlohmann::json& args,
                                                        const char* key) {
  auto* value = member(args, key);
  // Absence returns an engaged outer optional holding an empty inner one, which keeps "no value"
  // apart from the outer nullopt that means "already refused".
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected a string"));
    return std::nullopt;
  }
  return std::optional<std::string>(value->get<std::string>());
}

std::optional<bool> optional_flag(Invocation& call, const nlohmann::json& args, const char* key, bool fallback) {
  auto* value = member(args, key);
  // Unlike the required readers, absence is not an error here: the caller's fallback is returned.
  if (!value) return fallback;
  if (!value->is_boolean()) {
    call.responder.reject(refusal::invalid_argument(call.command, key, "expected true or false"));
    return std::nullopt;
  }
  return value->get<bool>();
}

}  // namespace framework::args
