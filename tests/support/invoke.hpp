// Calls a command handler or router directly, as the command channel would,
// and waits for its one answer.
#pragma once

#include <chrono>
#include <string>

#include "base/oneshot.hpp"
#include "framework/invocation.hpp"

namespace test_support {

struct Call {
  framework::Invocation invocation;
  base::OneshotReceiver<framework::Response> answer;

  // Waits (bounded) for the answer.
  framework::Response wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
};

Call make_call(std::string command, framework::Payload payload, std::string window = "main",
               std::string url = "brevimark://localhost/index.html");

// Readable forms of an answer for assertions.
bool is_rejection(const framework::Response& r);
std::string rejection_text(const framework::Response& r);  // "" when not a string rejection
framework::Json resolved(const framework::Response& r);    // discarded value when not resolved

}  // namespace test_support
