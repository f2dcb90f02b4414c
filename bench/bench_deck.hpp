// The control deck turned on as the page turns it on, with no page to
// answer presses, and where its discovery file says it listens.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/app_paths.hpp"
#include "presentation/streamdeck_bridge.hpp"

namespace bench {

struct DeckEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// Nothing when the deck did not start (the reason is printed).
inline std::optional<DeckEndpoint> start_deck(streamdeck::DeckState& state) {
  const framework::Caller main_window{"main", "brevimark://localhost/", "brevimark://localhost"};
  auto enabled = streamdeck::deck_enable(main_window, state, [](const std::string&) { return false; }, true);
  if (!enabled) {
    std::fprintf(stderr, "%s\n", enabled.error().c_str());
    return std::nullopt;
  }
  std::ifstream file(platform::app_data_dir().value() / "streamdeck" / (std::to_string(::getpid()) + ".json"));
  auto discovery = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  return DeckEndpoint{discovery["port"].get<std::uint16_t>(), discovery["token"].get<std::string>()};
}

}  // namespace bench
