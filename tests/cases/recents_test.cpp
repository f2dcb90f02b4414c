/*
 * Checks the recent-cases list kept as case-recents.v1.json in the data folder. `remember` puts
 * the newest entry first, keeps paths unique, holds at most eight entries and writes the token as
 * empty. Reading accepts extra fields, missing optional fields and duplicates written by other
 * programs. An unreadable list is moved aside when the next case is opened, and remembering from
 * several threads and two processes at once loses no entry.
 */
#include "cases/recents.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "case_fixture.hpp"
#include "cases/case_folder.hpp"

namespace {

using namespace case_test;
using test_support::read_file;
using test_support::write_file;

// All entries share revision 3, and the token is derived from the path so that its blanking on
// disk can be seen.
cases::CaseInfo entry(const std::string& path, const std::string& id = "id") {
  return {id, "Case " + path, path, "token-" + path, 3};
}

std::vector<std::string> paths(const std::vector<cases::CaseInfo>& list) {
  std::vector<std::string> out;
  for (const auto& info : list) out.push_back(info.path);
  return out;
}

using RecentsTest = CaseFixture;

TEST_F(RecentsTest, MostRecentFirstUniqueByPathAtMostEight) {
  const auto& folder = state.data_folder();
  // A missing file gives an empty list, not an error.
  EXPECT_TRUE(cases::case_recent(main_page, state)->empty());  // no file yet
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(cases::remember(folder, entry("/c" + std::to_string(i))));
  auto list = cases::recents(folder);
  ASSERT_TRUE(list);
  // The ninth call pushes out /c1, the oldest entry.
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"/c9", "/c8", "/c7", "/c6", "/c5", "/c4", "/c3", "/c2"}));
  EXPECT_EQ(list->front().token, "");
  EXPECT_EQ(list->front().revision, 3u);

  // Remembering a path that is already listed moves it to the front with the new id and does not
  // grow the list.
  ASSERT_TRUE(cases::remember(folder, entry("/c5", "other id")));
  list = cases::recents(folder);
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"/c5", "/c9", "/c8", "/c7", "/c6", "/c4", "/c3", "/c2"}));
  EXPECT_EQ(list->front().id, "other id");

  // Written pretty, keys in order, no newline at the end.
  auto text = read_file(data / "case-recents.v1.json");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"other id\",\n    \"name\": \"Case /c5\",\n"
                               "    \"path\": \"/c5\",\n    \"token\": \"\",\n    \"revision\": 3\n  },"))
      << text;
  EXPECT_TRUE(text.ends_with("}\n]"));
}

// The hand-written file has two /same entries, one entry with an extra key, and optional token and
// revision fields left out. Reading returns all three as stored, but the next `remember` drops
// every /same entry before putting the new one first.
TEST_F(RecentsTest, DuplicatesWrittenByOthersAreAllReplaced) {
  fs::create_directories(data);
  write_file(data / "case-recents.v1.json",
             R"([{"id":"1","name":"a","path":"/same"},{"id":"2","name":"b","path":"/other","extra":1},)"
             R"({"id":"3","name":"c","path":"/same","token":"t","revision":9}])");
  auto stored = cases::case_recent(main_page, state);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(stored->at(2).token, "t");
  ASSERT_TRUE(cases::remember(state.data_folder(), entry("/same")));
  EXPECT_EQ(paths(*cases::recents(state.data_folder())), (std::vector<std::string>{"/same", "/other"}));
}

// "[]" is a valid empty list, and a missing id gives a serde-style "missing field" message. For
// each unreadable form (not an array, a missing field, trailing text), opening and then closing a
// case must still succeed and leave a fresh list holding only that case. The old bytes are kept
// whole in a file whose name starts with "case-recents.v1.json.unreadable-".
TEST_F(RecentsTest, AnUnreadableListIsSetAsideAndTheNextOpenStartsAFreshOne) {
  fs::create_directories(data);
  write_file(data / "case-recents.v1.json", "[]");
  EXPECT_TRUE(cases::case_recent(main_page, state)->empty());
  auto folder = closed_case();
  write_file(data / "case-recents.v1.json", R"([{"name":"a","path":"/p"}])");
  EXPECT_EQ(cases::case_recent(main_page, state).error(), "missing field `id`");
  for (std::string bad : {"{}", R"([{"name":"a","path":"/p"}])", "[] x"}) {
    write_file(data / "case-recents.v1.json", bad);
    ASSERT_FALSE(cases::case_recent(main_page, state)) << bad;
    auto opened = cases::open_root(folder, state);
    ASSERT_TRUE(opened) << bad << ": " << opened.error();
    ASSERT_TRUE(cases::case_close(main_page, state, opened->token));
    auto listed = cases::case_recent(main_page, state);
    ASSERT_TRUE(listed) << bad;
    EXPECT_EQ(paths(*listed), std::vector<std::string>{opened->path});
    // The unreadable list is kept, whole, beside the fresh one.
    std::vector<std::string> kept;
    for (const auto& item : fs::directory_iterator(data))
      if (item.path().filename().string().starts_with("case-recents.v1.json.unreadable-"))
        kept.push_back(read_file(item.path()));
    EXPECT_NE(std::find(kept.begin(), kept.end(), bad), kept.end()) << bad;
  }
}

// Two processes with four threads each remember one case apiece at the
// same moment: every one of the eight stays in the list.
TEST_F(RecentsTest, ConcurrentUpdatesLoseNothing) {
  // Each thread builds its own `CaseState` on the same data folder, so no shared in-process object
  // puts the writes in order, and any ordering must come from the file itself.
  auto remember_four = [&](const std::string& prefix) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        cases::CaseState own(data);
        if (!cases::remember(own.data_folder(), entry(prefix + std::to_string(i)))) failures[i] = 1;
      });
    for (auto& thread : threads) thread.join();
    return std::count(failures.begin(), failures.end(), 1);
  };
  // Ten rounds, each starting with no list file, give the race more than one chance to lose an
  // update.
  for (int round = 0; round < 10; ++round) {
    fs::remove(data / "case-recents.v1.json");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child first closes its own copy of the write end, because otherwise read would never see
    // end-of-file. It then blocks until the parent closes its end, and any result other than
    // end-of-file exits with 2.
    if (child == 0) {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);
      ::_exit(remember_four("/child/") == 0 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    EXPECT_EQ(remember_four("/parent/"), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto list = cases::recents(state.data_folder());
    ASSERT_TRUE(list);
    auto all = paths(*list);
    // Four child and four parent paths make eight distinct entries, which is also the cap, so any
    // lost update shows as fewer than eight.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 8u) << "round " << round;
  }
}

}  // namespace
