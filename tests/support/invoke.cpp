/*
 * Builds an invocation whose responder forwards its answer into a oneshot channel, waits on the
 * receiving end within a bound, and reads an answer as rejection text or as resolved JSON.
 */
#include "support/invoke.hpp"

#include <stdexcept>

namespace test_support {

Call make_call(std::string command, framework::Payload payload, std::string window, std::string url) {
  auto [sender, receiver] = base::oneshot<framework::Response>();
  // The responder's lambda captures this shared pointer, so copies of the lambda all send through
  // the one sender.
  auto shared_sender = std::make_shared<base::OneshotSender<framework::Response>>(std::move(sender));
  framework::Invocation invocation{
      framework::Caller{std::move(window), std::move(url), {}}, std::move(command), std::move(payload),
      framework::Responder([shared_sender](framework::Response r) { shared_sender->send(std::move(r)); }), {}};
  return Call{std::move(invocation), std::move(receiver)};
}

framework::Response Call::wait(std::chrono::milliseconds limit) {
  auto r = answer.wait_for(limit);
  // No answer within `limit` throws rather than returning a made-up response.
  if (!r) throw std::runtime_error("no answer");
  return std::move(*r);
}

bool is_rejection(const framework::Response& r) { return std::holds_alternative<framework::Rejection>(r); }

std::string rejection_text(const framework::Response& r) {
  auto* rejection = std::get_if<framework::Rejection>(&r);
  if (!rejection || !rejection->value.is_string()) return "";
  return rejection->value.get<std::string>();
}

framework::Json resolved(const framework::Response& r) {
  auto* json = std::get_if<framework::Json>(&r);
  // A discarded JSON value marks a non-resolved answer, unlike null, which a command can resolve
  // to.
  return json ? *json : framework::Json(framework::Json::value_t::discarded);
}

}  // namespace test_support
