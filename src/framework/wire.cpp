#include "framework/wire.hpp"

#include "base/ascii.hpp"
#include "base/json_strict.hpp"
#include "base/url.hpp"

namespace framework::wire {
namespace {

// Lookup is by the exact key "content-type"; parameters after ';' are dropped, then spaces and
// tabs are removed and letters lowercased, so "Application/JSON; charset=utf-8" becomes
// "application/json".
std::string media_type(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  std::string type = it->second.substr(0, it->second.find(';'));
  std::string out;
  for (char c : type)
    if (c != ' ' && c != '\t') out.push_back(base::ascii_lower(c));
  return out;
}

std::string body_text(const Json& value) {
  // Compact, non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> command_from_url(std::string_view url_text) {
  auto url = base::parse_url(url_text);
  if (!url || url->scheme != "ipc" || url->host != "localhost" || url->port || !url->username.empty() ||
      !url->password.empty() || !url->path.starts_with('/'))
    return std::nullopt;
  auto name = base::percent_decode(std::string_view(url->path).substr(1));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

bool json_body(const std::map<std::string, std::string>& headers) { return media_type(headers) == json_type; }

base::Result<Payload> decode_payload(std::string_view command, const std::map<std::string, std::string>& headers,
                                     BodyBytes body) {
  if (!json_body(headers)) return Payload(RawBody{std::move(body), headers});
  std::string_view text = body;
  // An empty JSON body counts as an empty object.
  if (text.empty()) return Payload(nlohmann::json::object());
  auto not_json = [&] {
    return base::fail(refusal::invalid_argument(command, "payload", "the body is not valid JSON"));
  };
  // Depth is checked before parsing; text that fails the depth check and holds a NUL is called
  // invalid JSON, not too deep.
  if (!base::json_depth_within(text)) {
    if (base::holds_nul(text)) return not_json();
    return base::fail(refusal::invalid_argument(command, "payload", base::json_too_deep_message()));
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return not_json();
  return Payload(std::move(value));
}

WireResponse encode_response(Response response) {
  struct Visitor {
    WireResponse operator()(Json& value) const { return {ok_status, json_type, body_text(value), {}}; }
    WireResponse operator()(Bytes& bytes) const {
      return {ok_status, bytes_type, std::move(bytes.data), std::move(bytes.file)};
    }
    WireResponse operator()(Rejection& rejection) const {
      return {rejected_status, json_type, body_text(rejection.value), {}};
    }
  };
  return std::visit(Visitor{}, response);
}

WireResponse inline_bytes(WireResponse wire) {
  if (!wire.file) return wire;
  auto text = bytes_text(Bytes{{}, std::move(wire.file)});
  // A failed read becomes a rejection carrying the error as JSON.
  if (!text) return {rejected_status, json_type, body_text(Json(text.error())), {}};
  wire.body = std::move(*text);
  return wire;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace framework::wire
