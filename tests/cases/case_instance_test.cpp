/*
 * Tests the single-instance listener. A later launch uses it to hand its case and project to the
 * instance already running. start binds a loopback port and publishes a discovery file holding the
 * port and a nonce. forward reads that file, connects, and sends one length-framed JSON message.
 * The listener checks the message, queues a LaunchRequest, shows and focuses the main window,
 * emits an event, and answers with one acknowledgement byte. Raw-socket helpers speak the wire
 * protocol directly: read the listener's 32-byte digest, then send a four-byte little-endian
 * length and the body. Other tests cover request parsing from the command line, where the
 * discovery file lives, and parse_request.
 */
#include "cases/case_instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "case_instance_fixture.hpp"
#include "platform/app_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Lowercase here, unlike the shortcut tests, so it also passes any check that wants a hyphenated
// UUID.
constexpr const char* project_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
// Short time-outs keep the refusal and silence cases quick; PatientListening runs with the
// defaults instead.
const case_instance::Timeouts fast{.connect = 300ms, .io = 300ms};

struct Discovered {
  std::uint16_t port = 0;
  std::string nonce;
};

// at() throws when port or nonce is missing, which fails the test.
Discovered read_discovery(const fs::path& file) {
  auto value = json::parse(read_file(file));
  return {value.at("port").get<std::uint16_t>(), value.at("nonce").get<std::string>()};
}

// Connects to the listener on loopback. The one-second receive time-out makes a silent listener
// show up as a failed recv rather than a hang.
base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval wait{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Writes `announced` as four little-endian bytes before the message, so a test can announce a
// length other than the body's. For example, 32769 is 0x8001, which gives the bytes 0x01 0x80 0x00
// 0x00.
std::string framed(std::string_view message, std::uint32_t announced) {
  std::string out{char(announced & 0xff), char(announced >> 8 & 0xff), char(announced >> 16 & 0xff),
                  char(announced >> 24)};
  return out.append(message);
}
std::string framed(std::string_view message) { return framed(message, static_cast<std::uint32_t>(message.size())); }

// How a listener answered a raw client: the acknowledgement, a close
// without one, or silence until the client gave up.
enum class Answer { acknowledged, closed, silent };

// Reads the 32-byte digest first, as any client must, then sends the bytes and waits for one byte.
// The byte 0x01 means acknowledged; any other byte, end of stream or a reset means closed; the
// receive time-out means silent.
Answer send_raw(std::uint16_t port, std::string_view bytes) {
  auto fd = connect_to(port);
  char digest[32];
  EXPECT_EQ(::recv(fd.get(), digest, sizeof digest, MSG_WAITALL), 32);
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  unsigned char answer = 0;
  ssize_t n = ::recv(fd.get(), &answer, 1, 0);
  if (n == 1) return answer == 0x01 ? Answer::acknowledged : Answer::closed;
  // errno is read only after recv failed. A reset is counted as a close, since a peer that closes
  // with unread data resets the connection.
  if (n == 0 || errno == ECONNRESET) return Answer::closed;
  return Answer::silent;
}

std::string message(std::string_view nonce, const json& request) {
  return json{{"nonce", nonce}, {"request", request}}.dump();
}

// Valid request: a fresh hyphenated UUID id, an absolute case path and a null project.
json valid_request() { return {{"id", base::new_uuid_text()}, {"casePath", "/cases/Smith"}, {"project", nullptr}}; }

class Listening : public ::testing::Test {
 protected:
  // Starts the listener with this fixture's time-outs and reads back what it published; every test
  // then talks to that port with that nonce.
  void SetUp() override {
    ASSERT_TRUE(case_instance::start(state, windows.host(), discovery, timeouts()));
    announced = read_discovery(discovery);
  }
  // Virtual so a subclass can run the listener with the default time-outs.
  virtual case_instance::Timeouts timeouts() const { return fast; }
  std::size_t queued() { return (*state->queue.lock())->size(); }
  // Prepends the program name, because the arguments are taken as a whole argv, then forwards
  // through this fixture's discovery file.
  bool launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "brevimark");
    return case_instance::forward(discovery, arguments, fast);
  }

  TempDir dir;
  // The "data" folder does not exist yet, so start has to create it.
  fs::path discovery = dir / "data" / "case-instance.v1.json";
  std::shared_ptr<cases::InstanceState> state = std::make_shared<cases::InstanceState>();
  instance_test::WindowLog windows;
  Discovered announced;
};

TEST_F(Listening, PublishesAPrivateDiscoveryFile) {
  auto value = nlohmann::ordered_json::parse(read_file(discovery));
  // The file holds exactly two keys, with the nonce first.
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "nonce");
  EXPECT_EQ(announced.nonce.size(), 72u);
  EXPECT_NE(announced.port, 0);
  struct stat info {};
  ASSERT_EQ(::stat(discovery.c_str(), &info), 0);
  // Only the owner may read or write the file that holds the nonce.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Listening, ForwardedLaunchIsQueuedAnnouncedAndClaimedOnce) {
  // forward returns true only after the acknowledgement, and the listener acknowledges after
  // queuing, so the queue can be checked at once.
  ASSERT_TRUE(launch({"--case", "/cases/Smith", "--clipwright", project_id}));

  ASSERT_EQ(queued(), 1u);
  auto request = (*state->queue.lock())->front();
  EXPECT_EQ(request.case_path, "/cases/Smith");
  EXPECT_EQ(request.project, project_id);
  EXPECT_TRUE(base::parse_uuid(request.id));

  EXPECT_EQ(windows.seen(), (std::vector<std::string>{"show", "focus", "emit brevimark:open-case-request"}));
  auto payload = windows.events().at(0);
  // The emitted payload keeps the field order id, casePath, project.
  EXPECT_EQ(payload.dump(), R"({"id":")" + request.id + R"(","casePath":"/cases/Smith","project":")" +
                                std::string(project_id) + R"("})");

  instance_test::CaseStandIn store;
  auto access = store.access();
  // Replaces the opener to check the folder it is given and to answer a fixed descriptor.
  access.open_root = [&](const fs::path& folder) -> base::Result<nlohmann::ordered_json> {
    EXPECT_EQ(folder, "/cases/Smith");
    return nlohmann::ordered_json{{"id", "case-id"}, {"token", "t1"}};
  };
  auto claimed = case_instance::case_open_request(instance_test::main_caller, *state, access, request.id);
  ASSERT_TRUE(claimed) << claimed.error();
  // The claim answers the opener's descriptor as "info" next to the request's project.
  EXPECT_EQ(claimed->dump(), R"({"info":{"id":"case-id","token":"t1"},"project":")" + std::string(project_id) + R"("})");
  // A claimed request is gone, so claiming it again is refused.
  auto again = case_instance::case_open_request(instance_test::main_caller, *state, access, request.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This open request has expired");
}

TEST_F(Listening, LaunchWithoutACaseStillBringsTheWindowForward) {
  // With no main window, show and focus are skipped, but the event is still emitted.
  windows.main_exists = false;
  // A "--case" with no value leaves the case path unset instead of failing the launch.
  ASSERT_TRUE(launch({"--case"}));
  EXPECT_EQ(windows.seen(), (std::vector<std::string>{"emit brevimark:open-case-request"}));
  auto request = (*state->queue.lock())->front();
  EXPECT_EQ(request.case_path, std::nullopt);
  EXPECT_EQ(request.project, std::nullopt);
  EXPECT_TRUE(windows.events().at(0)["casePath"].is_null());

  instance_test::CaseStandIn store;
  auto claimed = case_instance::case_open_request(instance_test::main_caller, *state, store.access(), request.id);
  ASSERT_TRUE(claimed) << claimed.error();
  // A request without a case opens nothing and answers a null info.
  EXPECT_EQ(claimed->dump(), R"({"info":null,"project":null})");
  EXPECT_TRUE(store.opened.empty());
}

TEST_F(Listening, RefusedMessagesGetNoAcknowledgement) {
  // Copies a valid request and replaces one field.
  auto with = [](const char* key, json value) {
    auto request = valid_request();
    request[key] = std::move(value);
    return request;
  };
  const std::string nonce = announced.nonce;
  // Each message is wrong in exactly one field or in its framing: a bad id, project or case path,
  // a wrong or missing nonce, a missing or non-object request, broken JSON, an empty body, or a
  // length one byte over the limit.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"id not a UUID", framed(message(nonce, with("id", "launch-1")))},
      {"id not text", framed(message(nonce, with("id", 7)))},
      {"project not a UUID", framed(message(nonce, with("project", "Smith deposition")))},
      {"empty case path", framed(message(nonce, with("casePath", "")))},
      {"case path with NUL", framed(message(nonce, with("casePath", std::string("/cases/a\0b", 10))))},
      {"case path not text", framed(message(nonce, with("casePath", 12)))},
      {"wrong nonce", framed(message(nonce.substr(0, 71) + "x", valid_request()))},
      {"no nonce", framed(json{{"request", valid_request()}}.dump())},
      {"no request", framed(json{{"nonce", nonce}}.dump())},
      {"request not an object", framed(message(nonce, "open"))},
      {"not JSON", framed("{\"nonce\":")},
      {"empty message", framed("")},
      {"length 32,769", framed("", 32769)},
  };
  // Every refusal ends in a close without the acknowledgement byte, and leaves no request and no
  // window call behind.
  for (const auto& [name, bytes] : refused) EXPECT_EQ(send_raw(announced.port, bytes), Answer::closed) << name;
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(windows.seen().empty());

  // The listener serves on afterwards, up to a message of exactly 32,768 bytes.
  auto request = valid_request();
  // Measures the whole message with a one-character path, then pads the path so the JSON text is
  // exactly max_message bytes. For example, if the short text were 120 bytes and max_message
  // 32768, the slash would be followed by 32648 'a's.
  request["casePath"] = "/";
  auto text = message(nonce, request);
  request["casePath"] = "/" + std::string(case_instance::max_message - text.size(), 'a');
  text = message(nonce, request);
  ASSERT_EQ(text.size(), case_instance::max_message);
  EXPECT_EQ(send_raw(announced.port, framed(text)), Answer::acknowledged);
  EXPECT_EQ(queued(), 1u);
}

// A listener with the real two-second time-outs closes at once on an
// over-long length instead of waiting for a body.
class PatientListening : public Listening {
  // Empty braces give the default time-outs.
  case_instance::Timeouts timeouts() const override { return {}; }
};

TEST_F(PatientListening, OverlongLengthClosesAtOnce) {
  // An over-long length is refused as soon as its four bytes arrive, without any wait.
  EXPECT_EQ(send_raw(announced.port, framed("", 32769)), Answer::closed);
  // A length of 10 with no body is waited for longer than connect_to's one-second receive
  // time-out, so the client sees silence.
  EXPECT_EQ(send_raw(announced.port, framed("", 10)), Answer::silent);  // a short body is waited for
}

TEST_F(Listening, ATricklingClientIsCutOffAtOneDeadlineForTheWholeRequest) {
  // One byte every 100 ms never lets a 300 ms read time-out run out; the
  // listener must still close the connection after 300 ms in all.
  auto fd = connect_to(announced.port);
  char digest[32];
  ASSERT_EQ(::recv(fd.get(), digest, sizeof digest, MSG_WAITALL), 32);
  std::string bytes = framed(message(announced.nonce, valid_request()));
  std::size_t sent = 0;
  // Sends one byte at a time. It stops when a send fails or when poll finds the socket readable,
  // which here means the listener has closed it.
  for (; sent < bytes.size(); ++sent) {
    if (::send(fd.get(), &bytes[sent], 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(100ms);
    pollfd closed{fd.get(), POLLIN, 0};
    if (::poll(&closed, 1, 0) == 1) break;  // the listener hung up
  }
  // The connection was cut off before the whole message went out, so nothing was queued.
  EXPECT_LT(sent, bytes.size());
  EXPECT_EQ(queued(), 0u);
  // The listener is free for the next launch.
  EXPECT_TRUE(launch({"--case", "/cases/Next"}));
  EXPECT_EQ(queued(), 1u);
}

TEST_F(Listening, QueueHoldsAtMostEightRequests) {
  // Eight launches fill the queue, and forward reports the ninth as not delivered.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(launch({"--case", "/cases/" + std::to_string(i)})) << i;
  EXPECT_FALSE(launch({"--case", "/cases/ninth"}));
  EXPECT_EQ(queued(), 8u);
  // Only the eight queued requests were announced to the window.
  EXPECT_EQ(windows.events().size(), 8u);

  auto first = (*state->queue.lock())->front().id;
  instance_test::CaseStandIn store;
  auto access = store.access();
  // The opener answers an empty descriptor; here only the claim's removal from the queue matters.
  access.open_root = [](const fs::path&) -> base::Result<nlohmann::ordered_json> { return nlohmann::ordered_json{}; };
  ASSERT_TRUE(case_instance::case_open_request(instance_test::main_caller, *state, access, first));
  // Claiming one request frees one slot, so the ninth launch is now queued, at the back.
  EXPECT_TRUE(launch({"--case", "/cases/ninth"}));
  EXPECT_EQ((*state->queue.lock())->back().case_path, "/cases/ninth");
}

TEST_F(Listening, BadDiscoveryFilesAreNotForwarded) {
  auto port = std::to_string(announced.port);
  auto nonce = json(announced.nonce).dump();
  // Each file must make forward fail. The port must be a whole number that fits 16 bits and the
  // nonce must be text. A nonce other than the listener's is caught when the digest differs. Bytes
  // after the JSON value are not allowed.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not JSON", "{\"port\":"},
      {"not an object", "[1]"},
      {"negative port", R"({"nonce":)" + nonce + R"(,"port":-1})"},
      {"fractional port", R"({"nonce":)" + nonce + R"(,"port":)" + port + ".5}"},
      {"port as text", R"({"nonce":)" + nonce + R"(,"port":")" + port + "\"}"},
      {"port too large", R"({"nonce":)" + nonce + R"(,"port":)" + std::to_string(announced.port + 65536) + "}"},
      {"no port", R"({"nonce":)" + nonce + "}"},
      {"nonce not text", R"({"nonce":5,"port":)" + port + "}"},
      {"other nonce (digest differs)", R"({"nonce":"not the nonce","port":)" + port + "}"},
      {"NUL and data after the value",
       R"({"nonce":)" + nonce + R"(,"port":)" + port + "}" + std::string(1, '\0') + "x"},
  };
  auto file = dir / "other" / "case-instance.v1.json";
  fs::create_directories(file.parent_path());
  std::vector<std::string> arguments{"brevimark", "--case", "/cases/Smith"};
  // A discovery file that does not exist is a plain failure.
  EXPECT_FALSE(case_instance::forward(file, arguments, fast)) << "missing file";
  for (const auto& [name, text] : files) {
    write_file(file, text);
    EXPECT_FALSE(case_instance::forward(file, arguments, fast)) << name;
  }
  // The same path with well-formed contents forwards, so each earlier failure came from the
  // contents.
  write_file(file, R"({"nonce":)" + nonce + R"(,"port":)" + port + "}");
  EXPECT_TRUE(case_instance::forward(file, arguments, fast));  // the same file, well formed
  EXPECT_EQ(queued(), 1u);
}

TEST_F(Listening, ArgumentsThatCannotBeCarriedAreNotForwarded) {
  // A case path that is not UTF-8 cannot be put into JSON, and one longer than max_message cannot
  // fit a message; neither is sent.
  EXPECT_FALSE(launch({"--case", "/cases/\xff\xfe"}));
  EXPECT_FALSE(launch({"--case", "/" + std::string(case_instance::max_message, 'a')}));
  EXPECT_EQ(queued(), 0u);
}

TEST(Forward, GivesUpOnAServerThatNeverSendsTheDigest) {
  TempDir dir;
  // The socket listens but never accepts or writes. The kernel still completes the connection, so
  // forward connects and must give up waiting for the digest after its io time-out.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  write_file(dir / "case-instance.v1.json",
             R"({"nonce":"n","port":)" + std::to_string(ntohs(address.sin_port)) + "}");
  std::vector<std::string> arguments{"brevimark"};
  EXPECT_FALSE(case_instance::forward(dir / "case-instance.v1.json", arguments, {.connect = 300ms, .io = 200ms}));

  silent.reset();  // nothing listens there now: the connection is refused
  EXPECT_FALSE(case_instance::forward(dir / "case-instance.v1.json", arguments, fast));
}

TEST(Forward, StartRefusesALinkedDiscoveryFolder) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "data");
  auto state = std::make_shared<cases::InstanceState>();
  // An empty host is enough, since start has to refuse before it serves anything.
  auto started = case_instance::start(state, {}, dir / "data" / "case-instance.v1.json", fast);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Stream Deck discovery must use a real local directory");
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(Forward, DiscoveryLivesInTheDataFolderAndNeedsAHome) {
  auto file = case_instance::discovery();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, *platform::app_data_dir() / "case-instance.v1.json");

  // Saves both variables, then clears them so that no data folder can be found.
  std::string home = std::getenv("HOME"), data = std::getenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto none = case_instance::discovery();
  auto started = case_instance::start(std::make_shared<cases::InstanceState>(), {});
  bool forwarded = case_instance::forward();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ASSERT_TRUE(none);
  // Without a data folder, discovery succeeds with no path. start still succeeds without
  // publishing anything, and forward fails.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(started);
  EXPECT_FALSE(forwarded);
}

TEST(LaunchRequest, BuiltFromTheCommandLine) {
  auto cwd = fs::current_path();
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> case_path, project;
  };
  // Only the first "--case" counts. A trailing "--case" or "--clipwright" with no value leaves
  // that field unset. A relative case path is made absolute against the working folder. The
  // project is kept unchecked.
  const std::vector<Case> cases = {
      {{"brevimark"}, std::nullopt, std::nullopt},
      {{"brevimark", "--case", "/cases/Smith", "--clipwright", "not checked here"}, "/cases/Smith", "not checked here"},
      {{"brevimark", "--clipwright", "p", "--case"}, std::nullopt, "p"},
      {{"brevimark", "--case", "/a", "--case", "/b", "--clipwright"}, "/a", std::nullopt},
      {{"brevimark", "--case", "Cases/Smith"}, (cwd / "Cases/Smith").string(), std::nullopt},
      {{"brevimark", "--case", ""}, "", std::nullopt},  // left for the listener to refuse
  };
  for (const auto& c : cases) {
    auto request = case_instance::request(c.arguments);
    ASSERT_TRUE(request);
    // The argument count tags which case failed.
    EXPECT_EQ(request->case_path, c.case_path) << c.arguments.size();
    EXPECT_EQ(request->project, c.project);
    auto id = base::parse_uuid(request->id);
    ASSERT_TRUE(id);
    // The generated id is always in canonical hyphenated form.
    EXPECT_EQ(request->id, id->hyphenated());
  }
}

TEST(LaunchRequest, ProcessArgumentsStartWithTheProgram) {
  auto arguments = case_instance::process_arguments();
  ASSERT_TRUE(arguments);
  ASSERT_FALSE(arguments->empty());
  // The first argument is this test program's own path.
  EXPECT_NE(arguments->front().find("test_cases"), std::string::npos);
}

TEST(LaunchRequest, ParseKeepsAcceptedRequestsAsSent) {
  const std::string nonce = "n0nce";
  // parse_request keeps the braced, simple and urn forms and a relative case path exactly as sent,
  // and ignores unknown keys inside and outside the request.
  const std::vector<std::pair<std::string, cases::LaunchRequest>> accepted = {
      {R"({"nonce":"n0nce","request":{"id":"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}"}})",
       {"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}", std::nullopt, std::nullopt}},
      {R"({"request":{"project":"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0","casePath":"rel",)"
       R"("id":"0f1e2d3c4b5a49788695a4b3c2d1e0f0","extra":1},"nonce":"n0nce","more":[]})",
       {"0f1e2d3c4b5a49788695a4b3c2d1e0f0", "rel", "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"}},
  };
  for (const auto& [text, expected] : accepted) EXPECT_EQ(case_instance::parse_request(text, nonce), expected) << text;
  // The nonce must match in full; a prefix of it is refused.
  EXPECT_FALSE(case_instance::parse_request(accepted[0].first, "n0nc"));
  // A text of 32,769 bytes is refused.
  EXPECT_FALSE(case_instance::parse_request(std::string(32769, ' '), nonce));
  // A NUL followed by more data after the JSON value is refused.
  EXPECT_FALSE(case_instance::parse_request(accepted[0].first + std::string(1, '\0') + "x", nonce));
}

}  // namespace
