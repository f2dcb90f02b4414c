// Brings the audience window `presentation` to the front, or sends it behind
// the others and brings `main` forward. Calls run one at a time in the
// order they obtain the lock; none is refused as busy. The lock remembers a
// call that ended abnormally while holding it, and from then on every call
// answers "Presentation is busy." until the program ends.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/caller.hpp"
#include "presentation/audience_desktop.hpp"

namespace presentation_order {

inline constexpr std::string_view not_in_app = "Presentation control is available only in the Brevimark app.";
inline constexpr std::string_view closed = "Presentation is closed.";
inline constexpr std::string_view busy = "Presentation is busy.";
inline constexpr std::string_view unavailable = "Presentation window is unavailable.";
inline constexpr std::string_view timed_out = "Presentation ordering timed out.";

// `in_front`: the order this command last applied (not the windows' real
// order, which the user may change by hand). `limit`: the wait for the UI
// thread to send the window behind.
class PresentationOrder {
 public:
  explicit PresentationOrder(std::chrono::milliseconds limit = std::chrono::seconds(3)) : limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }
  base::Guarded<bool>& in_front() { return in_front_; }

 private:
  std::chrono::milliseconds limit_;
  base::Guarded<bool> in_front_{false};
};

// The order applied: true in front, false behind. No `front` toggles.
base::Result<bool> presentation_window_order(const framework::Caller& caller, PresentationOrder& state,
                                             audience::Desktop& desktop, std::optional<bool> front);

}  // namespace presentation_order
