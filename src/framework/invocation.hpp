// One call of a command from a page, as the command channel hands it to the
// application's command handler, and the way its answer goes back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "framework/caller.hpp"
#include "framework/headers.hpp"

namespace framework {

// The bytes of a raw body: a string of its own, or memory another owner
// keeps readable (a buffer the extension transport reads bodies into and
// takes back for the next when the last copy of this goes).
class BodyBytes {
 public:
  BodyBytes() = default;
  BodyBytes(std::string owned) : owned_(std::move(owned)) {}
  BodyBytes(const char* text) : owned_(text) {}
  // `memory` holds `size` bytes for as long as any copy of it lives.
  BodyBytes(std::shared_ptr<const char> memory, std::size_t size) : shared_(std::move(memory)), size_(size) {}

  const char* data() const { return shared_ ? shared_.get() : owned_.data(); }
  std::size_t size() const { return shared_ ? size_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  friend bool operator==(const BodyBytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::string owned_;
  std::shared_ptr<const char> shared_;
  std::size_t size_ = 0;
};

// A raw binary body with its request headers (names lower-cased).
struct RawBody {
  BodyBytes bytes;
  Headers headers;
};

using Payload = std::variant<nlohmann::json, RawBody>;

// What a call answers: a JSON value, raw bytes (a binary response), or a
// rejection, which is a plain message string or, for the native file
// commands, an object such as {"name": ..., "message": ...}. Answers keep
// their key order: records go to the page with keys in their own order.
using Json = nlohmann::ordered_json;
// Raw bytes answered: a string, or a sealed memfd holding them (made by
// `file_bytes`), which the extension transport hands to the page as it is.
struct Bytes {
  std::string data;
  base::UniqueFd file;
};

// Up to `size` bytes of `fd` from `offset` (fewer at its end), read straight
// into a memfd sealed against any change.
base::Result<Bytes> file_bytes(int fd, std::uint64_t offset, std::size_t size);

// `data` in a memfd sealed against any change.
base::Result<Bytes> bytes_in_file(std::string_view data);

// The bytes as one string: a memfd's are read back.
base::Result<std::string> bytes_text(Bytes bytes);
struct Rejection {
  Json value;  // a string, or an object
};
using Response = std::variant<Json, Bytes, Rejection>;

// Sends the answer of one call, once, from any thread. Dropping a responder
// without answering rejects the call, so a page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(Response)>;
  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();

  void resolve(Json value) { send(Response(std::move(value))); }
  void resolve_bytes(std::string bytes) { send(Bytes{std::move(bytes), {}}); }
  void reject(std::string message) { send(Rejection{Json(std::move(message))}); }
  void reject_value(Json value) { send(Rejection{std::move(value)}); }
  void send(Response response);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

struct Invocation {
  Caller caller;
  std::string command;  // exactly as the page sent it
  Payload payload;
  Responder responder;
  Headers headers;  // the request's headers, whatever the payload
};

using CommandHandler = std::function<void(Invocation)>;

// The framework's own refusal texts, each naming the command.
namespace refusal {
std::string not_allowed(std::string_view command);
std::string not_found(std::string_view command);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_argument(std::string_view command, std::string_view key);
std::string expected_json(std::string_view command);
std::string expected_bytes(std::string_view command);
std::string no_answer(std::string_view command);
// A command of the framework's groups that this platform cannot serve.
std::string unsupported(std::string_view command);
}  // namespace refusal

}  // namespace framework
