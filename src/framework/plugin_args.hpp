// Reading a plug-in command's JSON arguments. Each helper answers the
// framework's own refusal through the call's responder and returns nothing
// when the argument is missing or of the wrong kind, so a handler can stop
// at the first bad argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invocation.hpp"

namespace framework::args {

// The call's JSON object (an absent body reads as {}).
const nlohmann::json* object(Invocation& call);

// A member that is absent or null reads as absent.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key);

// Required members.
std::optional<std::string> text(Invocation& call, const nlohmann::json& args, const char* key);  // non-empty
std::optional<std::uint64_t> u64(Invocation& call, const nlohmann::json& args, const char* key);
std::optional<bool> flag(Invocation& call, const nlohmann::json& args, const char* key);
std::optional<std::vector<std::string>> texts(Invocation& call, const nlohmann::json& args, const char* key);

// Optional members: the value, the fallback when absent, or nothing after
// a refusal.
std::optional<std::optional<std::string>> optional_text(Invocation& call, const nlohmann::json& args,
                                                        const char* key);
std::optional<bool> optional_flag(Invocation& call, const nlohmann::json& args, const char* key, bool fallback);

}  // namespace framework::args
