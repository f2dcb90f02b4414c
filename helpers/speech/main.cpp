// The speech helper. With "--devices" it writes the capture devices it
// finds as one JSON array of {"id", "name"} and exits 0. A session (no
// arguments, or "--device" <id> "--device-name" <name>) would write JSON
// lines until "stop" arrives on its input; this build ships no recognition
// engine, so a session writes one {"kind":"error"} line and exits 1.
//
// Capture devices come from the sound system's list (/proc/asound/pcm):
// "CC-DD: id : name : playback 1 : capture 1"; a device's id is
// card * 256 + device.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool parse_number(std::string_view text, std::uint32_t limit, std::uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > limit) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

nlohmann::ordered_json capture_devices() {
  auto devices = nlohmann::ordered_json::array();
  std::ifstream list("/proc/asound/pcm");
  std::string line;
  while (std::getline(list, line)) {
    // Fields: "CC-DD", id, name, then the stream kinds.
    std::string_view rest(line);
    std::string fields[3];
    bool capture = false;
    for (int i = 0; !rest.empty(); ++i) {
      auto colon = rest.find(':');
      std::string field = trim(rest.substr(0, colon));
      if (i < 3) fields[i] = field;
      else if (field.starts_with("capture")) capture = true;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    const auto dash = fields[0].find('-');
    std::uint32_t card = 0, device = 0;
    if (!capture || dash == std::string::npos || !parse_number(std::string_view(fields[0]).substr(0, dash), 255, card) ||
        !parse_number(std::string_view(fields[0]).substr(dash + 1), 255, device))
      continue;
    nlohmann::ordered_json entry;
    entry["id"] = card * 256 + device;
    entry["name"] = fields[2].empty() ? fields[1] : fields[2];
    devices.push_back(std::move(entry));
  }
  return devices;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  try {
    if (argc == 2 && first == "--devices") {
      std::cout << capture_devices().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      return std::cout.flush() ? 0 : 1;
    }
    std::uint32_t device = 0;
    const bool session = argc == 1 || (argc == 5 && first == "--device" && parse_number(argv[2], UINT32_MAX, device) &&
                                       std::string_view(argv[3]) == "--device-name");
    if (!session) {
      std::cerr << "usage: ScribeloomSpeech [--devices | --device <id> --device-name <name>]\n";
      return 2;
    }
    nlohmann::ordered_json message;
    message["kind"] = "error";
    message["text"] =
        "Speech recognition is not available: this build of Brevimark does not include a recognition engine.";
    std::cout << message.dump() << '\n';
    std::cout.flush();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
