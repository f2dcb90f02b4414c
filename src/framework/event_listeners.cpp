/*
 * Keeps a two-level map from window label to event name to listener ids, and builds the script
 * that delivers an event to a page. unlisten prunes empty id sets and empty windows, so an event
 * counts as listened to only while at least one id remains.
 */
#include "framework/event_listeners.hpp"

#include "framework/wire.hpp"

namespace framework {

void EventListeners::listen(const std::string& window, const std::string& event, std::uint64_t id) {
  // operator[] creates any missing window and event entries; an id added twice is kept once.
  windows_[window][event].insert(id);
}

void EventListeners::unlisten(const std::string& window, const std::string& event, std::uint64_t id) {
  auto w = windows_.find(window);
  if (w == windows_.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  e->second.erase(id);
  if (e->second.empty()) w->second.erase(e);
  if (w->second.empty()) windows_.erase(w);
}

void EventListeners::forget_window(const std::string& window) { windows_.erase(window); }

bool EventListeners::listening(const std::string& window, const std::string& event) const {
  auto w = windows_.find(window);
  return w != windows_.end() && w->second.contains(event);
}

// Labels come out in sorted order, as the map keeps them.
std::vector<std::string> EventListeners::windows_listening(const std::string& event) const {
  std::vector<std::string> labels;
  for (const auto& [label, events] : windows_)
    if (events.contains(event)) labels.push_back(label);
  return labels;
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
  // The event name and the payload are both emitted as JSON text, so quotes in either cannot end
  // the call's arguments; the && makes the script do nothing on a page without the bridge object.
  return "window.__BREVIMARK_IPC__&&window.__BREVIMARK_IPC__.dispatch(" + wire::json_text(nlohmann::json(event)) +
         "," + wire::json_text(payload) + ")";
}

}  // namespace framework
