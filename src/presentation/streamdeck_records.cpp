/*
 * Maps each control action to and from its JSON name, writes the records as ordered JSON and reads
 * them back strictly. A view is decoded from a tree that is already parsed, with its fields
 * checked in the order ready, active, available, so the first fault found is the one reported. A
 * command body is read from raw text through a SAX handler. Its state machine rejects a wrong
 * shape at the first event that cannot fit, before the parser reaches any later syntax fault.
 */
#include "presentation/streamdeck_records.hpp"

#include <algorithm>

#include "base/json_strict.hpp"

namespace streamdeck {

// Indexed by the enum's numeric value, so entry i must be the name of the i-th enumerator.
// Reordering either the table or the enum changes which name each action gets.
const std::array<std::string_view, action_count> action_names = {
    "pointer", "pen", "highlight", "eraser", "callout", "rect", "circle", "arrow", "text", "sticker",
    "check", "xmark", "present", "black", "white", "freeze", "live", "publish", "annotations",
    "compare", "outline", "laser", "lock_tool", "batch_stamp", "page_prev", "page_next",
    "page_first", "page_last", "zoom_in", "zoom_out", "fit_page", "fit_width", "rotate_left",
    "rotate_right", "undo", "redo", "zoom_share", "clipwright_open", "clipwright_preview",
    "clipwright_play_pause", "clipwright_previous", "clipwright_next", "clipwright_check",
    "clipwright_present_checked", "clipwright_present_list", "clipwright_exit", "clipwright_start",
    "clipwright_end", "clipwright_verify",
};

// Looks the name up by the enumerator's numeric value; for example, Action::eraser (3) gives
// "eraser".
std::string_view name_of(Action action) { return action_names[static_cast<std::size_t>(action)]; }

// Scans all 49 names in turn and casts the position found back to the enum, which works because
// the table follows the declared order.
std::optional<Action> action_named(std::string_view name) {
  auto it = std::find(action_names.begin(), action_names.end(), name);
  if (it == action_names.end()) return std::nullopt;
  return static_cast<Action>(it - action_names.begin());
}

// For example, Action::text (8) is a tool and Action::present (12) is not.
bool is_tool(Action action) {
  // The first twelve, and "laser" which stands among the others.
  return static_cast<std::size_t>(action) <= static_cast<std::size_t>(Action::xmark) || action == Action::laser;
}

namespace {

Json names(const std::vector<Action>& actions) {
  Json list = Json::array();
  for (auto action : actions) list.push_back(std::string(name_of(action)));
  return list;
}

std::string unknown_variant(std::string_view name) {
  std::string text = "unknown variant `";
  text.append(name);
  text += "`";
  return text;
}

// Accepts a bare name such as "pen", or an object whose only key is that name with null as its
// value, such as {"pen": null}. Anything else fails with a message that names the type found.
base::Result<Action> decode_action(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto action = action_named(name)) return *action;
    return base::fail(unknown_variant(name));
  }
  if (value.is_object()) {
    // Both {} and {"pen": null, "eraser": null} fail here, before any name is looked up.
    if (value.size() != 1) return base::fail("expected an action name or an object with one key");
    auto it = value.begin();
    auto action = action_named(it.key());
    if (!action) return base::fail(unknown_variant(it.key()));
    if (!it->is_null()) return base::fail("invalid type: " + std::string(it->type_name()) + ", expected null");
    return *action;
  }
  return base::fail("invalid type: " + std::string(value.type_name()) + ", expected an action name");
}

// Stops at the first bad element, so one unknown name rejects the whole list. `field` appears in
// the message only when the value is not an array.
base::Result<std::vector<Action>> decode_actions(const nlohmann::json& value, std::string_view field) {
  if (!value.is_array()) return base::fail("invalid type: " + std::string(value.type_name()) + ", expected a list for `" +
                                           std::string(field) + "`");
  std::vector<Action> actions;
  actions.reserve(value.size());
  for (const auto& item : value) {
    auto action = decode_action(item);
    if (!action) return base::fail(action.error());
    actions.push_back(*action);
  }
  return actions;
}

base::Result<bool> decode_bool(const nlohmann::json& value, std::string_view field) {
  if (!value.is_boolean())
    return base::fail("invalid type: " + std::string(value.type_name()) + ", expected a boolean for `" +
                      std::string(field) + "`");
  return value.get<bool>();
}

}  // namespace

// ordered_json keeps keys in insertion order, so the output is ready, active, available.
Json to_json(const View& view) {
  Json out = Json::object();
  out["ready"] = view.ready;
  out["active"] = names(view.active);
  out["available"] = names(view.available);
  return out;
}

Json to_json(const Command& command) {
  Json out = Json::object();
  out["action"] = std::string(name_of(command.action));
  out["lock"] = command.lock;
  return out;
}

Json to_json(const Status& status) {
  Json out = Json::object();
  out["enabled"] = status.enabled;
  return out;
}

// Accepts {"ready": …, "active": …, "available": …} with exactly those keys, or a three-element
// array in that order.
base::Result<View> decode_view(const nlohmann::json& value) {
  const nlohmann::json *ready, *active, *available;
  if (value.is_object()) {
    // Unknown keys are checked before missing ones, so {"ready": true, "x": 1} reports `x` rather
    // than the missing `active`.
    for (const auto& [key, item] : value.items()) {
      if (key != "ready" && key != "active" && key != "available")
        return base::fail("unknown field `" + key + "`, expected one of `ready`, `active`, `available`");
    }
    for (const char* key : {"ready", "active", "available"})
      if (!value.contains(key)) return base::fail(std::string("missing field `") + key + "`");
    // These const lookups rely on the presence check just above.
    ready = &value["ready"];
    active = &value["active"];
    available = &value["available"];
  } else if (value.is_array()) {
    if (value.size() != 3)
      return base::fail("invalid length " + std::to_string(value.size()) + ", expected 3 elements");
    ready = &value[0];
    active = &value[1];
    available = &value[2];
  } else {
    return base::fail("invalid type: " + std::string(value.type_name()) + ", expected a view");
  }
  // Fields are decoded in order, so when both `ready` and `active` are bad, only the `ready` error
  // is returned.
  View view;
  auto r = decode_bool(*ready, "ready");
  if (!r) return base::fail(r.error());
  view.ready = *r;
  auto a = decode_actions(*active, "active");
  if (!a) return base::fail(a.error());
  view.active = std::move(*a);
  auto b = decode_actions(*available, "available");
  if (!b) return base::fail(b.error());
  view.available = std::move(*b);
  return view;
}

namespace {

// Follows the parser's events and stops at the first one that cannot
// belong to a `Command`, so a shape fault before a syntax fault wins.
class CommandReader {
 public:
  using json = nlohmann::json;

  // Valid only as the value inside the one-key form {"action": {"pen": null}}.
  bool null() {
    if (next_ != Next::action_null) return shape("invalid type: null");
    next_ = Next::action_end;
    return true;
  }
  // The lock flag, either after the "lock" key or as the second array element.
  bool boolean(bool value) {
    if (next_ != Next::lock) return shape("invalid type: boolean");
    command_.lock = value;
    return after_value();
  }
  bool number_integer(json::number_integer_t) { return shape("invalid type: integer"); }
  bool number_unsigned(json::number_unsigned_t) { return shape("invalid type: integer"); }
  bool number_float(json::number_float_t, const json::string_t&) { return shape("invalid type: floating point"); }
  bool binary(json::binary_t&) { return shape("invalid type: binary"); }
  // The action name, either as the value of "action" or as the first array element. An unknown
  // name is a shape fault even when the JSON is otherwise well formed.
  bool string(json::string_t& value) {
    if (next_ != Next::action) return shape("invalid type: string");
    auto action = action_named(value);
    if (!action) return shape(unknown_variant(value));
    command_.action = *action;
    return after_value();
  }
  // Two objects are allowed: the top-level command, and the one-key action object that may stand
  // where the action name goes.
  bool start_object(std::size_t) {
    if (next_ == Next::top) {
      top_ = Top::object;
      next_ = Next::field;
      return true;
    }
    if (next_ == Next::action) {
      next_ = Next::action_key;
      return true;
    }
    return shape("invalid type: map");
  }
  // In {"action": {"pen": null}}, "action" sets next_ to action, the inner brace sets it to
  // action_key, "pen" sets it to action_null, and the null sets it to action_end. A second inner
  // key then fails.
  bool key(json::string_t& key) {
    if (next_ == Next::action_key) {
      auto action = action_named(key);
      if (!action) return shape(unknown_variant(key));
      command_.action = *action;
      next_ = Next::action_null;
      return true;
    }
    if (next_ == Next::action_end) return shape("expected an object with one key");
    if (next_ != Next::field) return shape("unexpected key");
    if (key == "action") {
      if (have_action_) return shape("duplicate field `action`");
      have_action_ = true;
      next_ = Next::action;
      return true;
    }
    if (key == "lock") {
      if (have_lock_) return shape("duplicate field `lock`");
      have_lock_ = true;
      next_ = Next::lock;
      return true;
    }
    return shape("unknown field `" + key + "`, expected `action` or `lock`");
  }
  // Closes either the inner action object, which must have held exactly one key, or the outer
  // command. The outer command needs `action`, while `lock` may be absent and then stays false.
  bool end_object() {
    if (next_ == Next::action_key) return shape("expected an object with one key");
    if (next_ == Next::action_end) return after_value();
    if (!have_action_) return shape("missing field `action`");
    next_ = Next::finished;
    return true;
  }
  // Arrays are allowed only at the top, as in ["pen"] or ["pen", true].
  bool start_array(std::size_t) {
    if (next_ != Next::top) return shape("invalid type: sequence");
    top_ = Top::array;
    next_ = Next::action;
    return true;
  }
  // Only the top-level array can end here, because no nested array is accepted. [] fails here, and
  // a third element has already been refused.
  bool end_array() {
    if (elements_ == 0) return shape("invalid length 0, expected 1 or 2 elements");
    next_ = Next::finished;
    return true;
  }
  // Keeps any fault recorded earlier and stops the parse by returning false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    if (!fault_) fault_ = BodyFault{BodyFault::Kind::syntax, error.what()};
    return false;
  }

  // `nul`: the body holds a NUL byte. The parser stops there as if at the
  // end, so a command read whole up to it still has text after it.
  std::expected<Command, BodyFault> result(bool parsed, bool nul) const {
    // Checks in this order: a recorded fault first, then an unfinished document, then a NUL byte
    // that cut the text short.
    if (fault_) return std::unexpected(*fault_);
    if (!parsed || next_ != Next::finished) return std::unexpected(BodyFault{BodyFault::Kind::syntax, "incomplete JSON"});
    if (nul) return std::unexpected(BodyFault{BodyFault::Kind::syntax, "NUL byte after the JSON value"});
    return command_;
  }

 private:
  enum class Top { none, object, array };
  // The kind of event allowed next. `no_more` follows the second array element, and `finished`
  // follows the closing bracket or brace.
  enum class Next { top, field, action, action_key, action_null, action_end, lock, no_more, finished };

  // Replaces the message where the position says more than the event. At the top, any value that
  // is not a container gives a generic type error. After two array elements, any further value is
  // reported as a length error, for example ["pen", true, 1].
  bool shape(std::string message) {
    if (next_ == Next::top) message = "invalid type, expected a command";
    if (next_ == Next::no_more) message = "invalid length, expected 1 or 2 elements";
    fault_ = BodyFault{BodyFault::Kind::shape, std::move(message)};
    return false;
  }
  // Counts array elements: after the first, the lock may follow; after the second, nothing may.
  bool after_value() {
    if (top_ == Top::object) {
      next_ = Next::field;
    } else {
      ++elements_;
      next_ = elements_ == 1 ? Next::lock : Next::no_more;
    }
    return true;
  }

  Top top_ = Top::none;
  Next next_ = Next::top;
  bool have_action_ = false, have_lock_ = false;
  std::size_t elements_ = 0;
  Command command_;
  std::optional<BodyFault> fault_;
};

}  // namespace

std::expected<Command, BodyFault> read_command_body(std::string_view body) {
  CommandReader reader;
  // The final `true` makes the parse strict, so any text after the value is a syntax fault.
  bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.result(parsed, base::holds_nul(body));
}

}  // namespace streamdeck
