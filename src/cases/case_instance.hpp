// Single-instance behaviour. A second launch hands its case-open request to
// the running instance over a loopback connection and ends; a case shortcut
// file opened while the program runs becomes a request of the same kind.
// Accepted requests wait in InstanceState, the running instance brings
// `main` forward and tells every page ("brevimark:open-case-request"), and
// the page claims a request by its id with case_open_request.
//
// The running instance listens on 127.0.0.1 at an OS-chosen port and
// announces {"nonce", "port"} in the private discovery file
// "case-instance.v1.json" of the application data folder. A connection:
//   1. listener -> launch: the SHA-256 digest of the nonce, 32 raw bytes;
//   2. launch -> listener: the length N of the message, 4 bytes, least
//      significant first, N at most 32,768;
//   3. launch -> listener: N bytes, compact JSON {"nonce", "request"};
//   4. listener -> launch: the byte 0x01, only when the request was queued.
// Either side closes as soon as it refuses; each read or write waits at
// most the I/O time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cases/launch_request.hpp"
#include "framework/caller.hpp"

namespace case_instance {

inline constexpr std::string_view discovery_file_name = "case-instance.v1.json";
inline constexpr std::string_view open_case_event = "brevimark:open-case-request";
inline constexpr std::string_view request_expired = "This open request has expired";
inline constexpr std::size_t max_message = 32768;

struct Timeouts {
  std::chrono::milliseconds connect{300};  // the launch's connection attempt
  std::chrono::milliseconds io{2000};      // each read and each write, both sides
};

// What the running instance asks of its windows. Any may be left empty.
// They are called from the listener thread as well as from the UI thread,
// never with a lock of this module held: each must be safe on any thread
// and should hand its work to the UI thread rather than wait for it. What
// they throw is ignored.
struct Host {
  std::function<bool()> main_exists;
  std::function<void()> show_main;
  std::function<void()> focus_main;
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit_to_all;
};

// After a request was queued: if `main` exists, show it and then give it
// the focus; then emit open_case_event to every page with the request.
void announce(const Host& host, const cases::LaunchRequest& request);

// What claiming a request needs of the rest of the case store.
struct CaseAccess {
  // The caller gate: success lets the call through, else its refusal.
  std::function<base::Status(const framework::Caller&)> guard;
  // Opens the case folder (as given) and answers its CaseInfo as JSON,
  // with the token of this opening, or the open's message.
  std::function<base::Result<nlohmann::ordered_json>(const std::filesystem::path&)> open_root;
};

// The discovery file in the application data folder. Nothing when the
// environment names no home folder (single-instance forwarding is then off
// for this process); an error when the folder cannot be made.
base::Result<std::optional<std::filesystem::path>> discovery();

// This process's arguments, the program's own path first.
base::Result<std::vector<std::string>> process_arguments();

// The request of a launch with these arguments (program path first): a new
// id; `casePath` the argument after the first "--case" and `project` the one
// after the first "--clipwright", each absent when its flag is missing or
// last. A relative case path is made absolute against this process's working
// folder, since the running instance would resolve it against its own; that
// is the only error. Nothing else is validated here. Without "--case", a
// shortcut file given on the command line stands for its request, so a
// file opened from the desktop reaches the running instance too.
base::Result<cases::LaunchRequest> request(std::span<const std::string> arguments);

// True only when a running instance announced in `discovery_file` queued
// this launch's request and acknowledged it; false on every failure (no or
// bad file, refused or slow connection, wrong digest, a message over
// 32,768 bytes, arguments that are not UTF-8, no acknowledgement).
bool forward(const std::filesystem::path& discovery_file, std::span<const std::string> arguments,
             const Timeouts& timeouts = {});
// The same for this process: its arguments and the application data folder.
bool forward();

// The request of a valid message for a listener with this nonce, or nothing:
// at most 32,768 bytes of one JSON value whose `nonce` equals the nonce and
// whose `request` reads as a LaunchRequest with a UUID `id`, a UUID
// `project` if present and a non-empty `casePath` without U+0000 if
// present. The request is kept as sent.
std::optional<cases::LaunchRequest> parse_request(std::string_view message, std::string_view nonce);

// Binds the listener to 127.0.0.1 at an OS-chosen port, publishes
// {"nonce", "port"} to `discovery_file` as a private file, and serves
// connections on a thread of its own until the process ends; the thread
// shares ownership of the state. Errors: the bind, the port query, the
// publication (the socket is then closed) or the thread's start.
base::Status start(std::shared_ptr<cases::InstanceState> state, Host host,
                   const std::filesystem::path& discovery_file, const Timeouts& timeouts = {});
// The same with the application data folder's discovery file; without a
// home folder it does nothing and succeeds.
base::Status start(std::shared_ptr<cases::InstanceState> state, Host host);

// A file the desktop asks the running program to open. A regular file of
// exactly 36 bytes holding a hyphenated UUID, with the extension
// "brevclipwright", directly in a folder named "Synced Videos" (all after
// resolving links) queues a request for the folder above with that project
// and announces it. Anything else, or a full or failed queue, is ignored.
void open_shortcut(cases::InstanceState& state, const Host& host, const std::filesystem::path& path);

// The request a clip-project shortcut file stands for (the case folder two
// levels up and the project it names), or nothing when the file is not a
// usable shortcut.
std::optional<cases::LaunchRequest> shortcut_request(const std::filesystem::path& path);

// The shortcut files named on a command line (program path first) outside
// the values of "--case" and "--clipwright".
std::vector<std::filesystem::path> shortcut_arguments(std::span<const std::string> arguments);

// The body of the command case_open_request: passes the caller gate, takes
// the queued request with this id (byte for byte) and, holding the queue
// lock, opens its case. Answers {"info": CaseInfo or null, "project": text
// or null}. Errors: the gate's refusal, request_expired, cases::poisoned_lock, or
// the open's message (the request is gone from the queue then as well).
base::Result<nlohmann::ordered_json> case_open_request(const framework::Caller& caller,
                                                       cases::InstanceState& state, const CaseAccess& access,
                                                       std::string_view id);

}  // namespace case_instance
