#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "framework/loopback_server.hpp"

namespace framework {

// A cpp-httplib server fed one whole request at a time from memory; the
// answer is collected whole. `prepare` runs once the library has read the
// head. The Keep-Alive header states the real timeout and the requests
// left on the connection. The connection's persistence is read here, its
// "Connection" options matched without regard to case; an HTTP/1.0 client
// that asked to keep it is answered "Connection: keep-alive", and an
// answer that says "Connection: close" ends it. The library never sees a
// Range header (it would refuse values that must be ignored, and cut
// bodies itself): a route that serves ranges reads it from received_head().
class FedServer : public httplib::Server {
 public:
  explicit FedServer(const LoopbackLimits& limits);
  RawAnswer answer(const RawRequest& request, const std::function<void(httplib::Request&)>& prepare = {});

 protected:
  // The head of the request being answered on this thread, as received.
  static std::string_view received_head();

 private:
  std::chrono::milliseconds keep_alive_;
};

}  // namespace framework
