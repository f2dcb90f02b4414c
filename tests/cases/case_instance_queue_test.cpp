#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/uuid.hpp"
#include "case_instance_fixture.hpp"
#include "cases/case_instance.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Mixed case on purpose: the queued project is expected to keep these bytes exactly as the file
// holds them.
constexpr const char* project_id = "0F1E2D3C-4b5a-4978-8695-a4b3c2d1e0f0";

class Shortcuts : public ::testing::Test {
 protected:
  // Creates the "Synced Videos" folder as needed and writes `content` into a file named `name`
  // there, then returns its path. By default the file holds project_id and nothing else, which is
  // the form an accepted shortcut has.
  fs::path shortcut(const fs::path& case_folder, const std::string& name, std::string_view content = project_id) {
    fs::create_directories(case_folder / "Synced Videos");
    auto file = case_folder / "Synced Videos" / name;
    write_file(file, content);
    return file;
  }
  // Copies the deque out while the lock is held, so the assertions compare a snapshot and not the
  // live queue.
  std::deque<cases::LaunchRequest> queue() { return **state.queue.lock(); }

  TempDir dir;
  cases::InstanceState state;
  instance_test::WindowLog windows;
};

TEST_F(Shortcuts, OpenedShortcutQueuesItsCaseAndProject) {
  auto file = shortcut(dir / "Smith v Jones", "Opening-0F1E2D3C.brevclipwright");
  // The link gives a path to the shortcut that does not name the case folder, so the queued case
  // path can only come from resolving where the file really is.
  fs::create_directory_symlink(dir / "Smith v Jones" / "Synced Videos", dir / "linked");

  case_instance::open_shortcut(state, windows.host(), dir / "linked" / "Opening-0F1E2D3C.brevclipwright");

  auto queued = queue();
  ASSERT_EQ(queued.size(), 1u);
  // canonical resolves the link and any link above the temporary folder, just as the queued path
  // is expected to be resolved.
  EXPECT_EQ(queued[0].case_path, fs::canonical(dir / "Smith v Jones").string());
  EXPECT_EQ(queued[0].project, project_id);  // as read, not normalised
  // The id is made fresh for each request, so only its form can be checked.
  EXPECT_TRUE(base::parse_uuid(queued[0].id));
  // The window is shown and focused before the event goes out, and the emitted payload is the
  // queued request's own JSON.
  EXPECT_EQ(windows.seen(), (std::vector<std::string>{"show", "focus", "emit brevimark:open-case-request"}));
  EXPECT_EQ(windows.events().at(0), nlohmann::ordered_json(queued[0]));
}

TEST_F(Shortcuts, FilesThatAreNotShortcutsAreIgnored) {
  auto case_folder = dir / "Case";
  // Each entry is refused for a single reason. The first five are content that is not exactly a
  // hyphenated UUID: a trailing newline, no hyphens, braces, a urn prefix, or a non-hex digit. The
  // rest are an extension in another letter case, no extension, a name that is only the extension,
  // and a file that does not exist.
  std::vector<fs::path> ignored = {
      shortcut(case_folder, "newline.brevclipwright", std::string(project_id) + "\n"),
      shortcut(case_folder, "simple.brevclipwright", "0f1e2d3c4b5a49788695a4b3c2d1e0f0"),
      shortcut(case_folder, "braced.brevclipwright", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0}"),
      shortcut(case_folder, "urn.brevclipwright", "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"),
      shortcut(case_folder, "not-a-uuid.brevclipwright", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fz"),
      shortcut(case_folder, "other-case.BrevClipwright"),
      shortcut(case_folder, "no-extension"),
      shortcut(case_folder, ".brevclipwright"),
      case_folder / "Synced Videos" / "missing.brevclipwright",
  };
  // A folder whose name carries the shortcut extension is still refused.
  fs::create_directories(case_folder / "Synced Videos" / "folder.brevclipwright");
  ignored.push_back(case_folder / "Synced Videos" / "folder.brevclipwright");
  // Only a folder named exactly "Synced Videos" counts. A different letter case, a trailing space
  // or another folder name makes the file an ordinary file.
  for (const char* folder : {"synced videos", "Synced Videos ", "Exhibits"}) {
    fs::create_directories(case_folder / folder);
    write_file(case_folder / folder / "p.brevclipwright", project_id);
    ignored.push_back(case_folder / folder / "p.brevclipwright");
  }
  // A FIFO with the right name and folder must also be refused; opening one for reading with no
  // writer would block.
  ASSERT_EQ(::mkfifo((case_folder / "Synced Videos" / "fifo.brevclipwright").c_str(), 0600), 0);
  ignored.push_back(case_folder / "Synced Videos" / "fifo.brevclipwright");

  // Ignored files leave no trace at all: nothing is queued and the window is never shown, focused
  // or told.
  for (const auto& file : ignored) case_instance::open_shortcut(state, windows.host(), file);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(windows.seen().empty());
}

TEST_F(Shortcuts, CaseFolderNameThatIsNotUtf8IsReplacedInTheRequest) {
  // The case folder's name carries bytes that are not valid UTF-8.
  auto file = shortcut(dir / "Case \xff\xe2\x82", "p.brevclipwright");
  case_instance::open_shortcut(state, windows.host(), file);
  ASSERT_EQ(queue().size(), 1u);
  // The invalid bytes come out as two replacement characters after the canonical parent path, so
  // the request holds only valid text.
  EXPECT_EQ(queue()[0].case_path, fs::canonical(dir.path()).string() + "/Case \xEF\xBF\xBD\xEF\xBF\xBD");
  // nlohmann::json throws from dump on invalid UTF-8 by default, so this passing shows the emitted
  // payload is valid text.
  EXPECT_NO_THROW(windows.events().at(0).dump());
}

TEST_F(Shortcuts, FullQueueDropsTheShortcutSilently) {
  auto file = shortcut(dir / "Case", "p.brevclipwright");
  // The same file is queued eight times, because duplicates are not merged; eight fills the queue.
  for (int i = 0; i < 8; ++i) case_instance::open_shortcut(state, windows.host(), file);
  ASSERT_EQ(queue().size(), 8u);
  auto calls = windows.seen().size();
  // The ninth open is dropped without showing, focusing or emitting anything.
  case_instance::open_shortcut(state, windows.host(), file);
  EXPECT_EQ(queue().size(), 8u);
  EXPECT_EQ(windows.seen().size(), calls);
}

class Claims : public ::testing::Test {
 protected:
  // Gives the request a fresh id and enqueues it. It returns the request so the test can claim it
  // by that id; a refused enqueue fails the test.
  cases::LaunchRequest queue_request(std::optional<std::string> case_path, std::optional<std::string> project) {
    cases::LaunchRequest request{base::new_uuid_text(), std::move(case_path), std::move(project)};
    EXPECT_TRUE(cases::enqueue(state, request));
    return request;
  }
  base::Result<nlohmann::ordered_json> claim(std::string_view id,
                                             const framework::Caller& caller = instance_test::main_caller) {
    return case_instance::case_open_request(caller, state, store.access(), id);
  }

  TempDir dir;
  cases::InstanceState state;
  instance_test::CaseStandIn store;
};

TEST_F(Claims, RequestsAreClaimedByIdInAnyOrder) {
  fs::create_directory(dir / "First");
  fs::create_directory(dir / "Second");
  auto first = queue_request((dir / "First").string(), std::nullopt);
  auto second = queue_request((dir / "Second").string(), project_id);

  // Claiming the second request first works: requests are found by id, not taken from the front.
  auto answer = claim(second.id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["info"]["path"], (dir / "Second").string());
  EXPECT_EQ((*answer)["info"]["token"], "token-1");
  EXPECT_EQ((*answer)["project"], project_id);
  answer = claim(first.id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["info"]["path"], (dir / "First").string());
  // A request queued without a project answers a null project.
  EXPECT_TRUE((*answer)["project"].is_null());
  // Each successful claim removes its request.
  EXPECT_TRUE((*state.queue.lock())->empty());
}

TEST_F(Claims, RefusalsAndFailedOpens) {
  auto kept = queue_request((dir / "gone").string(), std::nullopt);
  // A caller from another window is stopped by the gate before the queue is looked at, so the
  // request stays queued.
  auto refused = claim(kept.id, {"presentation", "brevimark://localhost/index.html", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This action is only available in the Brevimark window.");
  EXPECT_EQ((*state.queue.lock())->size(), 1u);  // the gate comes first

  // The 35-character prefix of the 36-character id matches nothing.
  EXPECT_EQ(claim(kept.id.substr(0, 35)).error(), "This open request has expired");
  std::string upper = kept.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are compared as text, so an uppercase copy of the same UUID is not found.
  EXPECT_EQ(claim(upper).error(), "This open request has expired");  // byte for byte

  // The request is taken out of the queue before the opener fails, so it is gone afterwards and a
  // second claim reports it as expired.
  auto failed = claim(kept.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Case folder not found.");
  EXPECT_TRUE((*state.queue.lock())->empty());  // not put back
  EXPECT_EQ(claim(kept.id).error(), "This open request has expired");
}

TEST_F(Claims, PoisonedQueueIsReportedAndRefusesNewRequests) {
  auto request = queue_request(std::nullopt, std::nullopt);
  // The exception unwinds while the queue's lock is held, and the assertions below show that this
  // leaves the lock poisoned.
  try {
    auto queue = state.queue.lock();
    throw std::runtime_error("a task failed while holding the queue");
  } catch (const std::runtime_error&) {
  }
  auto answer = claim(request.id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  // Once poisoned, the queue also refuses new requests.
  EXPECT_FALSE(cases::enqueue(state, request));
}

// An absent optional is written as null. ordered_json keeps the declared order id, casePath,
// project, while plain json sorts the keys.
TEST(LaunchRequestJson, WrittenWithNullsAndReadLeniently) {
  cases::LaunchRequest request{"id-1", std::nullopt, "p"};
  EXPECT_EQ(nlohmann::ordered_json(request).dump(), R"({"id":"id-1","casePath":null,"project":"p"})");
  EXPECT_EQ(nlohmann::json(request).dump(), R"({"casePath":null,"id":"id-1","project":"p"})");

  // Reading ignores unknown keys and treats a null project as absent.
  EXPECT_EQ(cases::launch_request_from_json(nlohmann::json::parse(R"({"id":"x","project":null,"other":1})")),
            (cases::LaunchRequest{"x", std::nullopt, std::nullopt}));
  // Refused: no id, a null id, a project that is not text, and an array instead of an object.
  for (const char* refused : {R"({"casePath":"/a"})", R"({"id":null})", R"({"id":"x","project":3})", R"(["x"])"})
    EXPECT_FALSE(cases::launch_request_from_json(nlohmann::json::parse(refused))) << refused;
}

}  // namespace
