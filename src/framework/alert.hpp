// A native modal alert with a title, a message and one OK button, usable
// before the event loop runs (start-up failures).
//
// Setting: BREVIMARK_ALERT_AUTO_DISMISS_MS=<n> answers the alert by itself
// after n milliseconds (for automated runs). The title and the message are
// also written to standard error, so a run without a display still says why.
#pragma once

#include <string_view>

namespace framework {

// Initialises GTK if needed. Returns when the user has dismissed the alert,
// or at once when no display can be opened.
void show_alert(std::string_view title, std::string_view message);

}  // namespace framework
