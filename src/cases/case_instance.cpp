/*
 * Hands a launch's case-open request to an already running instance over loopback TCP. start binds
 * a listener, publishes its nonce and port to the discovery file and runs listen_forever on a
 * detached thread, which passes each connection to serve. serve sends the nonce's digest, reads
 * one length-prefixed message, checks it with parse_request, queues it in the shared InstanceState
 * and calls announce. A later launch calls forward, which reads the discovery file, connects and
 * checks the digest. It then builds its request from its own arguments, sends it framed the same
 * way and succeeds only on the byte 0x01.
 */
#include "cases/case_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/json_strict.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "platform/app_paths.hpp"
#include "presentation/streamdeck_discovery.hpp"

namespace case_instance {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// A failing accept (out of descriptors, say) is retried after a pause
// rather than in a busy loop.
constexpr auto accept_backoff = std::chrono::milliseconds(100);

// The listener sends this digest first, so a launch can tell that the port belongs to the holder
// of the nonce without the listener sending the nonce itself.
Digest digest_of(std::string_view nonce) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest.data());
  return digest;
}

// Secrets are compared in constant time, so that timing tells nothing of
// how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp compares only equal-length buffers; a
  // wrong length returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // Milliseconds split into seconds and microseconds: 2500 ms gives {2 s, 500000 µs}. A failing
  // setsockopt is ignored.
  timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` can be read, or the deadline passes.
bool readable_before(int fd, Deadline deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never extend the wait. It
    // is truncated to whole milliseconds, so less than 1 ms left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR counts as not readable. A hang-up also wakes poll, and the
    // following recv then returns 0.
    return ready > 0;
  }
}

// Reads exactly `size` bytes; with a deadline, the whole read must end by
// then, however the peer trickles its bytes.
bool read_exact(int fd, void* buffer, std::size_t size, std::optional<Deadline> deadline = std::nullopt) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    // Without a deadline, each recv is bounded only by the socket's own receive time-out.
    if (deadline && !readable_before(fd, *deadline)) return false;
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed before all bytes came; any error, including an expired SO_RCVTIMEO,
    // fails the read.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const void* buffer, std::size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking connection to 127.0.0.1:port, or nothing when it is refused
// or not made within the time-out.
base::UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The socket is non-blocking so that poll can bound the connect; it is made blocking again
  // before it is returned.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  auto address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A loopback connect may finish at once; only EINPROGRESS leads to the wait.
    if (errno != EINPROGRESS) return {};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd waiting{fd.get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability alone does not prove success, since a refused connection also wakes poll;
    // SO_ERROR gives the connect's result.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

// Both files read here are small: a discovery file or a command line.
constexpr std::size_t small_file_limit = 1 << 20;

base::Result<std::string> read_small(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  auto opened = base::UniqueFd::open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return base::fail(opened.error());
  auto text = base::read_bounded(opened->get(), small_file_limit);
  // A text longer than the limit is refused rather than cut short.
  if (text && text->size() > small_file_limit) return base::fail("file too large");
  return text;
}

// The argument after the first occurrence of `flag`, if there is one.
std::optional<std::string> value_after(std::span<const std::string> arguments, std::string_view flag) {
  // Only the first occurrence counts, and a flag that is the last argument gives nothing: {"app",
  // "--case"} yields no value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != flag) continue;
    if (i + 1 < arguments.size()) return arguments[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// Everything the listener thread uses, held in one object that the thread shares ownership of.
struct Listener {
  base::UniqueFd socket;
  std::string nonce;
  std::shared_ptr<cases::InstanceState> state;
  Host host;
  Timeouts timeouts;
};

// One connection, start to end; any refusal simply closes it. The whole
// request must arrive within one time limit, so a local client cannot hold
// the listener by sending a byte now and then.
void serve(const Listener& listener, int fd) {
  // The socket time-outs bound each single write; the deadline bounds the whole request, however
  // its bytes are spaced.
  set_timeouts(fd, listener.timeouts.io);
  const Deadline deadline = std::chrono::steady_clock::now() + listener.timeouts.io;
  auto digest = digest_of(listener.nonce);
  if (!send_all(fd, digest.data(), digest.size())) return;
  unsigned char prefix[4];
  if (!read_exact(fd, prefix, sizeof prefix, deadline)) return;
  // The length is decoded least significant byte first: bytes 00 01 00 00 give 256.
  std::uint32_t length = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                         std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
  // The length is checked before the buffer is made, so a large prefix cannot force a large
  // allocation.
  if (length > max_message) return;
  std::string message(length, '\0');
  if (!read_exact(fd, message.data(), message.size(), deadline)) return;
  auto request = parse_request(message, listener.nonce);
  if (!request) return;
  // When enqueue refuses, the connection closes without an answer, and the launch's forward then
  // returns false. The 0x01 goes out only after both queueing and announcing.
  if (!cases::enqueue(*listener.state, *request)) return;
  announce(listener.host, *request);
  const unsigned char accepted = 0x01;
  send_all(fd, &accepted, 1);
}

void listen_forever(const Listener& listener) {
  for (;;) {
    // An interrupted accept is retried at once, any other failure after accept_backoff.
    int fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(accept_backoff);
      continue;
    }
    base::UniqueFd connection(fd);
    // An exception from serve is swallowed here; the connection is still closed when `connection`
    // goes out of scope.
    try {
      serve(listener, connection.get());
    } catch (...) {
      // One bad connection never ends the listener.
    }
  }
}

}  // namespace

void announce(const Host& host, const cases::LaunchRequest& request) {
  try {
    // The window is shown and focused only when main_exists reports it exists. The separate try
    // blocks let the event be emitted even when showing or focusing throws.
    if (host.main_exists && host.main_exists()) {
      if (host.show_main) host.show_main();
      if (host.focus_main) host.focus_main();
    }
  } catch (...) {
  }
  try {
    if (host.emit_to_all) host.emit_to_all(open_case_event, nlohmann::ordered_json(request));
  } catch (...) {
  }
}

base::Result<std::optional<std::filesystem::path>> discovery() {
  // Without a home folder there is no data folder, and no forwarding.
  if (!platform::app_data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")))
    return std::optional<std::filesystem::path>{};
  auto folder = platform::app_data_dir();
  if (!folder) return base::fail(folder.error());
  return std::optional(*folder / discovery_file_name);
}

base::Result<std::vector<std::string>> process_arguments() {
  auto text = read_small("/proc/self/cmdline");
  if (!text) return base::fail(text.error());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // The file ends each argument with NUL: "a\0\0b\0" gives {"a", "", "b"}. The final terminator
  // adds no empty argument, because `start` then reaches the size.
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    arguments.emplace_back(*text, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::vector<std::filesystem::path> shortcut_arguments(std::span<const std::string> arguments) {
  std::vector<std::filesystem::path> files;
  // Index 0, the program path, is skipped. A value after "--case" or "--clipwright" is skipped
  // even when it ends in the extension; the extension check is case-sensitive.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--case" || arguments[i] == "--clipwright") {
      ++i;
      continue;
    }
    if (std::filesystem::path(arguments[i]).extension() == ".brevclipwright") files.emplace_back(arguments[i]);
  }
  return files;
}

base::Result<cases::LaunchRequest> request(std::span<const std::string> arguments) {
  // With "--case" present, shortcut files are ignored. Otherwise the first file that yields a
  // request wins, and unusable files fall through to the ordinary request.
  if (!value_after(arguments, "--case")) {
    for (const auto& file : shortcut_arguments(arguments))
      if (auto shortcut = shortcut_request(file)) return *shortcut;
  }
  // Each call makes a new id; the case path and project are taken as found.
  cases::LaunchRequest request{base::new_uuid_text(), value_after(arguments, "--case"),
                               value_after(arguments, "--clipwright")};
  if (request.case_path && !request.case_path->empty()) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(*request.case_path, error);
    if (error) return base::fail(base::os_error_text(error.value()));
    // absolute only puts the working folder in front; "..", "." and links stay as they are.
    request.case_path = absolute.string();
  }
  return request;
}

bool forward(const std::filesystem::path& discovery_file, std::span<const std::string> arguments,
             const Timeouts& timeouts) {
  try {
    auto text = read_small(discovery_file);
    // Text holding a NUL is refused before parsing.
    if (!text || base::holds_nul(*text)) return false;
    // Parsing without exceptions gives a discarded value on a syntax error.
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return false;
    auto port_value = document.find("port");
    auto nonce_value = document.find("nonce");
    if (port_value == document.end() || nonce_value == document.end() || !nonce_value->is_string()) return false;
    auto port = base::json_u64(*port_value);
    // The range is checked before the narrowing cast, so a port of 70000 is refused rather than
    // wrapped.
    if (!port || *port > 65535) return false;
    const auto& nonce = nonce_value->get_ref<const std::string&>();

    auto connection = connect_loopback(static_cast<std::uint16_t>(*port), timeouts.connect);
    if (!connection) return false;
    set_timeouts(connection.get(), timeouts.io);
    Digest received{};
    // No deadline is passed here; the receive time-out set just above bounds each recv.
    if (!read_exact(connection.get(), received.data(), received.size())) return false;
    auto expected = digest_of(nonce);
    // A mismatch means the listener on that port does not know the nonce from the discovery file,
    // so nothing is sent to it.
    if (CRYPTO_memcmp(received.data(), expected.data(), expected.size()) != 0) return false;

    auto launch = request(arguments);
    if (!launch) return false;
    // Keys in ascending order: nonce, request; casePath, id, project.
    // Arguments that are not UTF-8 cannot be carried; dump() throws then.
    std::string message = nlohmann::json{{"nonce", nonce}, {"request", nlohmann::json(*launch)}}.dump();
    if (message.size() > max_message) return false;
    auto size = static_cast<std::uint32_t>(message.size());
    // The same least-significant-first framing that serve decodes; the size is at most 32,768, so
    // the top byte is always 0.
    std::string framed{char(size & 0xff), char(size >> 8 & 0xff), char(size >> 16 & 0xff), char(size >> 24)};
    framed += message;
    if (!send_all(connection.get(), framed.data(), framed.size())) return false;
    unsigned char answer = 0;
    // Any answer other than 0x01, or none before the time-out, counts as failure.
    return read_exact(connection.get(), &answer, 1) && answer == 0x01;
  } catch (...) {
    return false;
  }
}

bool forward() {
  auto file = discovery();
  // Both a failed lookup and the absence of a data folder mean no forwarding.
  if (!file || !*file) return false;
  auto arguments = process_arguments();
  if (!arguments) return false;
  return forward(**file, *arguments);
}

std::optional<cases::LaunchRequest> parse_request(std::string_view message, std::string_view nonce) {
  // Size and NUL are checked before parsing, so neither reaches the JSON parser.
  if (message.size() > max_message || base::holds_nul(message)) return std::nullopt;
  auto value = nlohmann::json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto sent_nonce = value.find("nonce");
  // The nonce is compared in constant time through same_secret.
  if (sent_nonce == value.end() || !sent_nonce->is_string() ||
      !same_secret(sent_nonce->get_ref<const std::string&>(), nonce))
    return std::nullopt;
  auto sent_request = value.find("request");
  if (sent_request == value.end()) return std::nullopt;
  auto request = cases::launch_request_from_json(*sent_request);
  if (!request || !base::parse_uuid(request->id)) return std::nullopt;
  if (request->project && !base::parse_uuid(*request->project)) return std::nullopt;
  if (request->case_path &&
      (request->case_path->empty() || request->case_path->find('\0') != std::string::npos))
    return std::nullopt;
  return request;
}

base::Status start(std::shared_ptr<cases::InstanceState> state, Host host,
                   const std::filesystem::path& discovery_file, const Timeouts& timeouts) {
  try {
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return base::fail(base::last_os_error());
    auto address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0)
      return base::fail(base::last_os_error());
    // The nonce is two UUID texts joined together.
    std::string nonce = base::new_uuid_text() + base::new_uuid_text();
    socklen_t length = sizeof address;
    // The socket was bound to port 0, so getsockname reads back the port the OS chose.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return base::fail(base::last_os_error());

    nlohmann::ordered_json announced;
    announced["nonce"] = nonce;
    // The port is converted back to host order before it is published.
    announced["port"] = ntohs(address.sin_port);
    // On a failed publication, returning destroys `socket` and closes the listener.
    if (auto published = streamdeck_discovery::publish(discovery_file, announced.dump()); !published)
      return published;

    auto listener = std::make_shared<Listener>(
        Listener{std::move(socket), std::move(nonce), std::move(state), std::move(host), timeouts});
    // The thread is detached and runs until the process ends; its copy of the shared pointer keeps
    // the Listener alive.
    std::thread([listener] { listen_forever(*listener); }).detach();
    return {};
  } catch (const std::exception& error) {
    return base::fail(error.what());
  }
}

base::Status start(std::shared_ptr<cases::InstanceState> state, Host host) {
  auto file = discovery();
  if (!file) return base::fail(file.error());
  // Without a home folder no listener is started, and the call still succeeds.
  if (!*file) return {};
  return start(std::move(state), std::move(host), **file);
}

}  // namespace case_instance
