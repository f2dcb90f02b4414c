#include "framework/invocation.hpp"

namespace framework {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (sink_) send(Rejection{Json("The command ended without an answer.")});
}

void Responder::send(Response response) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(response));
}

namespace refusal {

std::string not_allowed(std::string_view command) {
  return std::string(command) + " not allowed: the calling window has no permission for it";
}
std::string not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}
std::string missing_argument(std::string_view command, std::string_view key) {
  return invalid_argument(command, key, "command " + std::string(command) + " missing required key " +
                                            std::string(key));
}
std::string expected_json(std::string_view command) {
  return invalid_argument(command, "payload", "expected a JSON body, got raw bytes");
}
std::string expected_bytes(std::string_view command) {
  return invalid_argument(command, "payload", "expected a raw body, got JSON");
}
std::string no_answer(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

std::string unsupported(std::string_view command) {
  return std::string(command) + " is not supported on this platform";
}

}  // namespace refusal
}  // namespace framework
