// Which window listens to which event: the host evaluates an event's
// dispatch only in windows whose page asked for it. UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invocation.hpp"

namespace framework {

class EventListeners {
 public:
  void listen(const std::string& window, const std::string& event, std::uint64_t id);
  void unlisten(const std::string& window, const std::string& event, std::uint64_t id);
  // A window's page went away (navigation, reload, window destroyed).
  void forget_window(const std::string& window);
  bool listening(const std::string& window, const std::string& event) const;
  std::vector<std::string> windows_listening(const std::string& event) const;

 private:
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>, std::less<>> windows_;
};

// The script that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace framework
