// The control-deck records: what the page offers (`View`), one control
// action by name (`Action`), an action sent by the deck (`Command`) and
// whether the bridge is on (`Status`). Writers give compact JSON with keys
// in declared order; readers are strict: an object with exactly the
// declared keys or an array in declared order, names compared exactly,
// booleans only as JSON booleans. Any fault rejects the whole record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace streamdeck {

enum class Action : std::uint8_t {
  pointer, pen, highlight, eraser, callout, rect, circle, arrow, text, sticker, check, xmark,
  present, black, white, freeze, live, publish, annotations, compare, outline, laser, lock_tool,
  batch_stamp, page_prev, page_next, page_first, page_last, zoom_in, zoom_out, fit_page, fit_width,
  rotate_left, rotate_right, undo, redo, zoom_share, clipwright_open, clipwright_preview,
  clipwright_play_pause, clipwright_previous, clipwright_next, clipwright_check,
  clipwright_present_checked, clipwright_present_list, clipwright_exit, clipwright_start,
  clipwright_end, clipwright_verify,
};

inline constexpr std::size_t action_count = 49;

// The JSON names, in declared order.
extern const std::array<std::string_view, action_count> action_names;

std::string_view name_of(Action action);
// Exact, case-sensitive.
std::optional<Action> action_named(std::string_view name);
// The thirteen actions that may carry `lock` set to true.
bool is_tool(Action action);

struct View {
  bool ready = false;
  std::vector<Action> active;
  std::vector<Action> available;
  bool operator==(const View&) const = default;
};

struct Command {
  Action action = Action::pointer;
  bool lock = false;
  bool operator==(const Command&) const = default;
};

struct Status {
  bool enabled = false;
};

using Json = nlohmann::ordered_json;

Json to_json(const View& view);
Json to_json(const Command& command);
Json to_json(const Status& status);

// Reads a view already parsed; the error describes the first fault.
base::Result<View> decode_view(const nlohmann::json& value);

// Reads an HTTP body as a `Command` in one pass, so the first fault met
// decides its kind: bad JSON (syntax, trailing text) or JSON that is not a
// valid `Command` (shape, a repeated key included).
struct BodyFault {
  enum class Kind { syntax, shape } kind;
  std::string message;
};
std::expected<Command, BodyFault> read_command_body(std::string_view body);

}  // namespace streamdeck
