/*
 * Converts case descriptors between CaseInfo or ParentFolder and ordered JSON. Text is first read
 * by the strict parser, then case_info_from_json checks the object and pulls each string key
 * through text_field. parse_case_list does the same for each array element. Output uses
 * ordered_json, so keys come out in the order they are assigned.
 */
#include "cases/case_info.hpp"

#include "base/json_strict.hpp"

namespace cases {
namespace {

using nlohmann::ordered_json;

// A missing key gives the fallback when there is one, else an error. A present key that is not a
// string is always an error, even with a fallback: "token": 5 fails although a missing token would
// be "".
base::Result<std::string> text_field(const ordered_json& object, const char* key,
                                     std::optional<std::string> fallback) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (fallback) return *fallback;
    return base::fail(std::string("missing field `") + key + "`");
  }
  if (!found->is_string())
    return base::fail(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

}  // namespace

void to_json(ordered_json& out, const CaseInfo& info) {
  // Replacing `out` with an empty object drops whatever it held, so the assignment order below
  // alone fixes the key order.
  out = ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["path"] = info.path;
  out["token"] = info.token;
  out["revision"] = info.revision;
}

void to_json(ordered_json& out, const ParentFolder& parent) {
  out = ordered_json::object();
  out["path"] = parent.path;
  out["token"] = parent.token;
}

base::Result<CaseInfo> case_info_from_json(const ordered_json& value) {
  if (!value.is_object()) return base::fail("invalid type: expected a case object");
  CaseInfo info;
  auto id = text_field(value, "id", std::nullopt);
  if (!id) return base::fail(id.error());
  auto name = text_field(value, "name", std::nullopt);
  if (!name) return base::fail(name.error());
  auto path = text_field(value, "path", std::nullopt);
  if (!path) return base::fail(path.error());
  auto token = text_field(value, "token", "");
  if (!token) return base::fail(token.error());
  info.id = std::move(*id);
  info.name = std::move(*name);
  info.path = std::move(*path);
  info.token = std::move(*token);
  // An absent revision keeps the default 0; a present one that json_u64 refuses fails the whole
  // descriptor.
  if (auto found = value.find("revision"); found != value.end()) {
    auto revision = base::json_u64(*found);
    if (!revision)
      return base::fail("invalid type for `revision`: expected an unsigned 64-bit integer");
    info.revision = *revision;
  }
  return info;
}

base::Result<CaseInfo> parse_case_info(std::string_view text) {
  auto value = base::parse_ordered_json_strict(text);
  if (!value) return base::fail(value.error());
  return case_info_from_json(*value);
}

base::Result<std::vector<CaseInfo>> parse_case_list(std::string_view text) {
  auto value = base::parse_ordered_json_strict(text);
  if (!value) return base::fail(value.error());
  if (!value->is_array()) return base::fail("invalid type: expected a list of cases");
  std::vector<CaseInfo> list;
  // The first bad element fails the whole list, so no partial list is ever returned; an empty
  // array gives an empty vector.
  for (const auto& element : *value) {
    auto info = case_info_from_json(element);
    if (!info) return base::fail(info.error());
    list.push_back(std::move(*info));
  }
  return list;
}

std::string pretty(const ordered_json& value) {
  // ensure_ascii is off, so non-ASCII text stays UTF-8; with the replace handler, invalid UTF-8 in
  // a string becomes U+FFFD instead of throwing.
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace cases
