/*
 * Tests cases::case_media_select. In picker mode it shows a recording panel through a
 * RecordingPicker; in re-check mode it tests given paths. Either way it admits accepted files to a
 * framework::AssetScope and keeps a compact JSON list of linked paths in the data folder. The
 * fixture scripts the picker: it counts panels, keeps the panel shown and answers whatever choice
 * holds. link() sets choice and uses picker mode, recheck() passes paths, and stored() reads the
 * list back through media_grants. Tests also cover media_reference's name and file-type rules,
 * list limits and format, write failures, poisoned locks, concurrent linking and range serving
 * through MediaServer.
 */
#include "cases/media_links.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "base/atomic_file.hpp"
#include "case_fixture.hpp"
#include "framework/caller_guard.hpp"
#include "framework/media_server.hpp"
#include "support/run_program.hpp"

namespace {

using namespace case_test;
using cases::Recording;
using test_support::read_file;
using test_support::write_file;
using Paths = std::vector<std::string>;

class MediaLinksTest : public CaseFixture {
 protected:
  // Canonical so expected paths are spelled as the resolved paths the code stores and answers.
  fs::path media = fs::canonical(temp.path()) / "media";
  fs::path grants_file = data / "case-media-grants.v1.json";
  framework::AssetScope scope;

  // What the scripted panel was shown and will answer.
  int panels = 0;
  cases::RecordingPanel shown{};
  std::vector<std::string> shown_extensions;
  // An empty list is what a cancelled panel answers.
  base::Result<std::vector<fs::path>> choice = std::vector<fs::path>{};

  MediaLinksTest() {
    fs::create_directories(data);
    fs::create_directories(media);
  }

  cases::RecordingPicker picker() {
    // Captures this, so the picker must not outlive the fixture. Each call counts a panel, keeps
    // what was shown and answers choice.
    return [this](const cases::RecordingPanel& panel) {
      ++panels;
      shown = panel;
      shown_extensions.assign(panel.extensions.begin(), panel.extensions.end());
      return choice;
    };
  }

  fs::path recording(const std::string& name, const std::string& bytes = "frames") {
    write_file(media / name, bytes);
    return media / name;
  }

  // Picker mode, choosing `files`.
  base::Result<std::vector<Recording>> link(std::vector<fs::path> files,
                                            const std::optional<std::string>& token = std::nullopt) {
    choice = std::move(files);
    return cases::case_media_select(main_page, state, scope, token, std::nullopt, picker());
  }

  base::Result<std::vector<Recording>> recheck(const Paths& paths,
                                               const std::optional<std::string>& token = std::nullopt) {
    // No picker: this mode only re-checks the given paths against the stored list.
    return cases::case_media_select(main_page, state, scope, token, paths);
  }

  Paths stored() {
    auto list = cases::media_grants(state.data_folder());
    EXPECT_TRUE(list) << list.error();
    // On failure the expectation records the error and an empty list is returned, so the test can
    // carry on.
    return list ? *list : Paths{};
  }
};

std::string error_of(const base::Result<std::vector<Recording>>& result) {
  // Turns an outcome into text so success and each error can be compared with EXPECT_EQ.
  return result ? "(success)" : result.error();
}

TEST_F(MediaLinksTest, LinkedRecordingsPersistInOrderOnceEachAndPassTheRecheck) {
  auto a = recording("Deposition day 1.mp4", "0123456789");
  auto b = recording("Audio.M4A", "abc");
  auto c = recording("Later.webm");

  // No case needs to be open for the panel.
  auto first = link({a, b});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(panels, 1);
  EXPECT_EQ(shown.title, "Link original recordings (files will stay in place)");
  EXPECT_EQ(shown.filter, "Recordings");
  EXPECT_EQ(shown_extensions, (Paths{"mp4", "m4v", "mov", "webm", "wmv", "avi", "mpeg", "mpg", "mts",
                                     "m2ts", "mp3", "wav", "m4a"}));
  // Answers keep the chosen order and report sizes in bytes: "0123456789" is 10 and "abc" is 3.
  EXPECT_EQ(*first, (std::vector<Recording>{{"Deposition day 1.mp4", a.string(), 10}, {"Audio.M4A", b.string(), 3}}));
  EXPECT_EQ(nlohmann::ordered_json(*first).dump(),
            R"([{"name":"Deposition day 1.mp4","path":")" + a.string() + R"(","size":10},)" +
                R"({"name":"Audio.M4A","path":")" + b.string() + R"(","size":3}])");
  // Compact JSON array of the paths, nothing else.
  EXPECT_EQ(read_file(grants_file), nlohmann::json(Paths{a, b}).dump());

  // Already linked files keep one entry; new ones are appended.
  auto second = link({c, a});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(stored(), (Paths{a, b, c}));

  // Choosing only known files still rewrites the same list.
  write_file(grants_file, R"([")" + a.string() + R"(", ")" + b.string() + R"(", ")" + c.string() + R"("])");
  ASSERT_TRUE(link({b}));
  EXPECT_EQ(read_file(grants_file), nlohmann::json(Paths{a, b, c}).dump());

  // A later run (a new state over the same folder) honours the list.
  cases::CaseState later{data};
  framework::AssetScope fresh;
  auto info = create();
  // A new case's token re-checks c then a, and the answer follows the order asked, not the list's
  // order.
  auto checked = cases::case_media_select(main_page, state, fresh, info.token, Paths{c, a});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (std::vector<Recording>{{"Later.webm", c.string(), 6}, {"Deposition day 1.mp4", a.string(), 10}}));
  // A second state over the same data folder reads the same list; together with the earlier
  // re-check, the fresh scope now admits all three.
  auto again = cases::case_media_select(main_page, later, fresh, std::nullopt, Paths{b});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fresh.allows(a) && fresh.allows(b) && fresh.allows(c));
}

TEST_F(MediaLinksTest, ALinkChosenInThePanelIsStoredAsItsTarget) {
  auto target = recording("original.mov");
  fs::create_symlink(target, media / "shortcut.mp4");
  auto linked = link({media / "shortcut.mp4"});
  ASSERT_TRUE(linked) << linked.error();
  // The answered name, path and size are the target's, not the link's.
  EXPECT_EQ(linked->at(0), (Recording{"original.mov", target.string(), 6}));
  EXPECT_EQ(stored(), (Paths{target}));
}

TEST_F(MediaLinksTest, CancelledPanelAnswersNothingAndWritesNothing) {
  auto none = link({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(grants_file));

  // A failing picker's error passes through unchanged; with neither a picker nor paths the answer
  // is no_file_panel.
  choice = base::fail("the panel task failed");
  EXPECT_EQ(error_of(cases::case_media_select(main_page, state, scope, std::nullopt, std::nullopt, picker())),
            "the panel task failed");
  EXPECT_EQ(error_of(cases::case_media_select(main_page, state, scope, std::nullopt, std::nullopt)),
            cases::no_file_panel);
  EXPECT_FALSE(fs::exists(grants_file));
}

TEST_F(MediaLinksTest, CallerAndTokenAreCheckedBeforeThePanel) {
  auto file = recording("a.mp4");
  auto info = create();
  auto closed = create("Closed case");
  ASSERT_TRUE(cases::case_close(main_page, state, closed.token));

  // Refused callers: a foreign window, the main window from a foreign origin, and tokens that are
  // unknown, empty or belong to a closed case.
  struct Case {
    framework::Caller caller;
    std::optional<std::string> token;
    std::string message;
  } refused[] = {
      {{"presentation", "brevimark://localhost/index.html", {}}, std::nullopt, std::string(framework::caller_refused)},
      {{"main", "https://example.com/", {}}, info.token, std::string(framework::caller_refused)},
      {main_page, "not a token", "Open a case first."},
      {main_page, "", "Open a case first."},
      {main_page, closed.token, "Open a case first."},
  };
  choice = std::vector<fs::path>{file};
  for (const auto& r : refused) {
    auto answer = cases::case_media_select(r.caller, state, scope, r.token, std::nullopt, picker());
    EXPECT_EQ(error_of(answer), r.message) << r.caller.window << " " << r.token.value_or("(none)");
    // The same refusal in re-check mode, with an empty path list.
    EXPECT_EQ(error_of(cases::case_media_select(r.caller, state, scope, r.token, Paths{})), r.message);
  }
  EXPECT_EQ(panels, 0);
  // Every refusal came before any panel opened and before anything was admitted.
  EXPECT_FALSE(scope.allows(file));

  auto linked = link({file}, info.token);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(panels, 1);
}

TEST_F(MediaLinksTest, AtMost512FilesPerCall) {
  std::vector<fs::path> files;
  // 513 files, one over the per-call limit of 512.
  for (int i = 0; i < 513; ++i) files.push_back(recording("r" + std::to_string(i) + ".wav"));
  auto kept = recording("kept.mp3");
  ASSERT_TRUE(link({kept}));
  auto before = read_file(grants_file);

  EXPECT_EQ(error_of(link(files)), "Link up to 512 recordings at a time.");
  EXPECT_EQ(read_file(grants_file), before);
  // The limit is checked before any file is admitted or the list is written.
  EXPECT_FALSE(scope.allows(files[0]));

  // A re-check of 513 linked paths is refused as not linked, not as too many.
  Paths texts(files.begin(), files.end());
  // Now all 513 paths are linked, so only the count can fail the re-check, and that failure is
  // reported as recording_not_linked.
  write_file(grants_file, nlohmann::json(texts).dump());
  EXPECT_EQ(error_of(recheck(texts)), cases::recording_not_linked);
  EXPECT_FALSE(scope.allows(files[0]));

  files.pop_back();
  auto accepted = link(files);
  ASSERT_TRUE(accepted) << accepted.error();
  // At 512 both modes succeed.
  EXPECT_EQ(accepted->size(), 512u);
  texts.pop_back();
  auto checked = recheck(texts);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->size(), 512u);
}

TEST_F(MediaLinksTest, RecheckHonoursOnlyLinkedPathsThatStillNameThemselves) {
  auto a = recording("a.mp4", "aaaa");
  auto b = recording("b.mov", "bb");
  auto unlinked = recording("unlinked.mp4");
  ASSERT_TRUE(link({a, b}));
  auto before = read_file(grants_file);
  framework::AssetScope fresh;
  auto check = [&](const Paths& paths) { return cases::case_media_select(main_page, state, fresh, std::nullopt, paths); };

  auto empty = check({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Any other spelling of a linked file is not in the list.
  for (std::string path : {unlinked.string(), (media / "./a.mp4").string(), (media / "x/../a.mp4").string(),
                                  fs::relative(a).string(), a.string() + "/", (media / "A.mp4").string()}) {
    // Each spelling differs as text from the stored path: a dot segment, a parent step, a relative
    // form, a trailing slash, a different letter case.
    EXPECT_EQ(error_of(check({a, path})), cases::recording_not_linked) << path;
  }
  // A refused request admits nothing, not even the linked a that came first.
  EXPECT_FALSE(fresh.allows(a));

  // The second file replaced by a folder of the same name: the first stays admitted.
  fs::remove(b);
  fs::create_directory(b);
  EXPECT_EQ(error_of(check({a, b})), "Choose a recording file.");
  // Paths are checked one by one, so a passed and was admitted before b failed.
  EXPECT_TRUE(fresh.allows(a));
  fs::remove(b);

  // Replaced by a link to a file elsewhere, or deleted.
  auto elsewhere = outside / "elsewhere.mp4";
  write_file(elsewhere, "other");
  fs::create_symlink(elsewhere, b);
  // b now resolves elsewhere, so its location no longer matches the stored path, and the file it
  // reaches is not admitted.
  EXPECT_EQ(error_of(check({b})), "Recording location changed. Relink the original file.");
  EXPECT_FALSE(fresh.allows(fs::canonical(elsewhere)));
  fs::remove(b);
  EXPECT_EQ(error_of(check({a, b})), "Missing recording. Relink the original file.");

  // A folder on the way replaced by a link to a copy elsewhere.
  fs::create_directories(outside / "copy");
  write_file(outside / "copy/a.mp4", "copy");
  fs::rename(media, temp / "moved");
  // The media folder is moved aside and replaced by a link to a copy: a's path still resolves, but
  // to another file.
  fs::create_symlink(outside / "copy", media);
  EXPECT_EQ(error_of(check({a})), "Recording location changed. Relink the original file.");
  EXPECT_FALSE(fresh.allows(fs::canonical(outside / "copy/a.mp4")));

  // Re-checks never rewrite the list.
  EXPECT_EQ(read_file(grants_file), before);
}

TEST_F(MediaLinksTest, OnlyRegularFilesWithARecordingExtension) {
  struct Case {
    std::string name;
    bool accepted;
  } names[] = {{"clip.mp4", true},   {"CLIP.MP4", true},      {"x.M2TS", true},   {"a.b.mpeg", true},
               {"..mp4", true},      {"clip.mp4.txt", false}, {".mp4", false},    {"clip.", false},
               {"mp4", false},       {"clip.mp4 ", false},    {"clip.mkv", false}, {"clip.Mp3", true}};
  for (const auto& n : names) {
    // Called before the file exists, so only the name is judged. The rows show that the last
    // extension counts and case is ignored. "..mp4" passes while ".mp4" and "mp4" do not, and a
    // trailing space or an unlisted extension fails.
    EXPECT_EQ(cases::recording_extension_ok(media / n.name), n.accepted) << n.name;
    auto file = recording(n.name);
    auto described = cases::media_reference(scope, file);
    if (n.accepted) {
      ASSERT_TRUE(described) << n.name << ": " << described.error();
      EXPECT_EQ(described->name, n.name);
    } else {
      EXPECT_EQ(described ? "(success)" : described.error(), cases::not_a_recording) << n.name;
      EXPECT_FALSE(scope.allows(file)) << n.name;
    }
  }
  // A trailing slash leaves no file name to take an extension from.
  EXPECT_FALSE(cases::recording_extension_ok(media / "clip.mp4/"));

  // The extension is the name's as given: a link named like a recording
  // passes it, a recording reached through a link with another name does not.
  fs::create_symlink(media / "clip.mp4", media / "alias.txt");
  EXPECT_EQ(cases::media_reference(scope, media / "alias.txt").error(), cases::not_a_recording);

  fs::create_directory(media / "folder.mp4");
  make_fifo(media / "pipe.wav");
  struct Refused {
    fs::path path;
    std::string message;
  } refused[] = {
      {media / "folder.mp4", "Choose a recording file."},
      {media / "pipe.wav", "Choose a recording file."},  // and no wait for a writer
      {media / "gone.mp4", "Supporting file is missing. Relink the original recording."},
      {media / "clip.mp4/inside.mp4", "Supporting file is missing. Relink the original recording."},
  };
  // A path that runs through a regular file as if it were a folder reads as missing, like a file
  // that is gone.
  for (const auto& r : refused) {
    auto described = cases::media_reference(scope, r.path);
    EXPECT_EQ(described ? "(success)" : described.error(), r.message) << r.path;
    EXPECT_FALSE(scope.allows(r.path)) << r.path;
  }
}

TEST_F(MediaLinksTest, TheScopeAdmitsExactlyTheLinkedFiles) {
  auto linked = recording("linked.mp4", "linked bytes");
  auto sibling = recording("sibling.mp4", "sibling");
  auto secret = recording("notes.txt", "secret");
  fs::create_directories(media / "inner");
  auto beneath = recording("inner/below.mp4");
  ASSERT_TRUE(link({linked}));

  EXPECT_TRUE(scope.allows(linked));
  // Neither neighbours, files below, the folder itself nor a path under the file are admitted.
  for (const auto& path : {sibling, secret, beneath, media, media / "linked.mp4/x"}) EXPECT_FALSE(scope.allows(path)) << path;

  auto served = framework::open_in_scope(scope, linked.string());
  ASSERT_TRUE(served);
  // 12 is the length of "linked bytes".
  EXPECT_EQ(served->size, 12u);
  for (const auto& path : {sibling, secret, beneath, media / "inner/../notes.txt"}) {
    // Unlinked files are forbidden, including notes.txt reached through inner/..
    auto refused = framework::open_in_scope(scope, path.string());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), framework::AssetError::forbidden) << path;
  }
}

TEST_F(MediaLinksTest, GrantListLimitsAndFormatFailBothModes) {
  auto chosen = recording("chosen.mp4");
  auto entry = recording("entry.mp4");

  // Exactly 8 MiB is read: one entry padded with white space.
  std::string exact = R"([")" + entry.string() + R"("])";
  // Worked size: the bracketed, quoted path, then spaces making up the rest of media_grants_limit,
  // asserted next as 8'388'608 bytes.
  exact += std::string(cases::media_grants_limit - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 8'388'608u);
  write_file(grants_file, exact);
  auto checked = recheck({entry});
  ASSERT_TRUE(checked) << checked.error();

  // One byte over the limit fails both modes with the same message.
  write_file(grants_file, exact + " ");
  auto too_large = "Recording link permissions are too large. Contact support before relinking.";
  EXPECT_EQ(error_of(recheck({})), too_large);
  framework::AssetScope fresh;
  choice = std::vector<fs::path>{chosen};
  EXPECT_EQ(error_of(cases::case_media_select(main_page, state, fresh, std::nullopt, std::nullopt, picker())),
            too_large);
  // The panel's files were described and admitted before the list was read.
  EXPECT_TRUE(fresh.allows(chosen));
  // The oversized file is left as it was.
  EXPECT_EQ(read_file(grants_file).size(), 8'388'609u);

  // An object, a non-string element, a truncated array, trailing text and a bare string: each
  // fails both modes alike and leaves the file untouched.
  for (std::string text : {R"({"paths":[]})", R"(["/a.mp4",1])", "[", R"(["/a.mp4"] x)", "\"/a.mp4\""}) {
    write_file(grants_file, text);
    auto rechecked = recheck({});
    ASSERT_FALSE(rechecked) << text;
    EXPECT_FALSE(rechecked.error().empty());
    EXPECT_EQ(error_of(link({chosen})), rechecked.error()) << text;
    EXPECT_EQ(read_file(grants_file), text);
  }
}

// Injected as the replace fault so the final step of the list write fails.
base::Status refuse_rename(const fs::path&) { return base::fail("disk full"); }

TEST_F(MediaLinksTest, AFailedWriteKeepsTheListAndAnswersNoDescriptions) {
  auto kept = recording("kept.mp4");
  auto chosen = recording("chosen.mp4");
  ASSERT_TRUE(link({kept}));
  auto before = read_file(grants_file);
  base::set_replace_fault_for_testing(refuse_rename);
  auto answer = link({chosen});
  base::set_replace_fault_for_testing(nullptr);
  EXPECT_EQ(error_of(answer), "disk full");
  EXPECT_EQ(read_file(grants_file), before);
  EXPECT_EQ(fs::directory_iterator(data)->path(), grants_file);  // no temporary left behind
  // The chosen file was admitted before the write, so it stays in the scope; because it is not in
  // the list, it still fails a re-check.
  EXPECT_TRUE(scope.allows(chosen));
  EXPECT_EQ(error_of(recheck({chosen})), cases::recording_not_linked);
}

TEST_F(MediaLinksTest, MissingDataFolderFailsAtTheWrite) {
  auto chosen = recording("chosen.mp4");
  fs::remove_all(data);
  auto answer = link({chosen});
  ASSERT_FALSE(answer);
  // The missing folder shows up only at the write, and it is not recreated.
  EXPECT_EQ(answer.error(), base::os_error_text(ENOENT));
  EXPECT_TRUE(scope.allows(chosen));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(recheck({})->empty());  // no list, nothing to check

  // A data folder that cannot be resolved fails both modes with its own error.
  cases::CaseState unresolved{cases::DataFolder([]() -> base::Result<fs::path> { return base::fail("no home"); })};
  EXPECT_EQ(cases::case_media_select(main_page, unresolved, scope, std::nullopt, Paths{}).error(), "no home");
  EXPECT_EQ(cases::case_media_select(main_page, unresolved, scope, std::nullopt, std::nullopt, picker()).error(),
            "no home");
}

TEST_F(MediaLinksTest, AuthorizationIsExactMembership) {
  Paths grants{"/r/a.mp4", "/r/b.mp4"};
  // An empty request against an empty list passes and duplicates pass. A case-only difference
  // fails, and more than 512 entries fail even when each one is granted.
  EXPECT_TRUE(cases::authorized_media_paths({}, {}));
  EXPECT_FALSE(cases::authorized_media_paths({"/r/a.mp4"}, {}));
  EXPECT_TRUE(cases::authorized_media_paths({"/r/b.mp4", "/r/a.mp4", "/r/b.mp4"}, grants));
  EXPECT_FALSE(cases::authorized_media_paths({"/r/a.mp4", "/R/a.mp4"}, grants));
  EXPECT_FALSE(cases::authorized_media_paths(Paths(513, "/r/a.mp4"), grants));
  EXPECT_TRUE(cases::authorized_media_paths(Paths(512, "/r/a.mp4"), grants));
}

TEST_F(MediaLinksTest, PoisonedLocksAreReported) {
  auto file = recording("a.mp4");
  auto info = create();
  // Throws while the guard is held, which the tests below expect to leave the lock poisoned.
  auto poison = [](auto& guarded) {
    try {
      auto held = guarded.lock();
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  };
  poison(state.open);
  // With a token, the poisoned case lock fails both modes before any panel is shown.
  EXPECT_EQ(error_of(recheck({}, info.token)), cases::poisoned_lock);
  EXPECT_EQ(error_of(link({file}, info.token)), cases::poisoned_lock);
  EXPECT_EQ(panels, 0);
  EXPECT_TRUE(recheck({}));  // no token, no case lock
  // Poisoning the media lock fails both modes even without a token.
  poison(state.media_lock);
  EXPECT_EQ(error_of(link({file})), cases::poisoned_lock);
  EXPECT_EQ(error_of(recheck({})), cases::poisoned_lock);
}

TEST_F(MediaLinksTest, ConcurrentLinkingLosesNoEntry) {
  // 8 threads times 6 files: 48 paths are expected in the list.
  constexpr int threads = 8, each = 6;
  std::vector<std::thread> workers;
  std::vector<std::string> failures(threads);
  Paths expected;
  for (int t = 0; t < threads; ++t) {
    std::vector<fs::path> files;
    for (int i = 0; i < each; ++i) files.push_back(recording("t" + std::to_string(t) + "-" + std::to_string(i) + ".mp4"));
    expected.insert(expected.end(), files.begin(), files.end());
    // Each worker copies its files and writes only its own failures slot; the vector is never
    // resized, so that reference stays valid.
    workers.emplace_back([this, files, &failure = failures[t]] {
      for (const auto& file : files) {
        cases::RecordingPicker one = [file](const cases::RecordingPanel&) {
          return base::Result<std::vector<fs::path>>(std::vector<fs::path>{file});
        };
        auto linked = cases::case_media_select(main_page, state, scope, std::nullopt, std::nullopt, one);
        if (!linked) failure = linked.error();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  auto list = stored();
  std::ranges::sort(list);
  std::ranges::sort(expected);
  // Both sides are sorted because threads interleave; equality means no concurrent update of the
  // list lost an entry.
  EXPECT_EQ(list, expected);
}

TEST_F(MediaLinksTest, ALinkedVideoIsServedWithRanges) {
  auto video = media / "testsrc.mp4";
  // ffmpeg makes a one-second 64x64 test clip; an MP4 file's first box type, at offset 4, is ftyp.
  auto made = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=duration=1:size=64x64:rate=10", "-pix_fmt", "yuv420p",
                                         video.string()});
  ASSERT_EQ(made.exit_status, 0);
  auto bytes = read_file(video);
  ASSERT_GT(bytes.size(), 1000u);
  ASSERT_EQ(bytes.substr(4, 4), "ftyp");

  auto info = create();
  auto linked = link({video}, info.token);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->at(0).size, bytes.size());

  // The export's re-check of the same path in a later run.
  auto later = std::make_shared<framework::AssetScope>();
  // later is a shared_ptr because MediaServer::start takes the scope that way; here it is filled
  // by re-checking the linked path.
  ASSERT_TRUE(cases::case_media_select(main_page, state, *later, info.token, Paths{linked->at(0).path}));

  auto opened = framework::open_in_scope(*later, framework::asset_path_from_url(framework::asset_url(video.string())).value());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, bytes.size());
  EXPECT_EQ(opened->path, video);

  // A media element seeks with byte ranges.
  auto server = framework::MediaServer::start(later);
  ASSERT_TRUE(server) << server.error();
  httplib::Client client((*server)->origin());
  std::string url = (*server)->base().substr((*server)->origin().size()) +
                    framework::asset_url(video.string()).substr(std::string("asset://localhost/").size());
  auto whole = client.Get(url);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  // An open-ended range from byte 500 answers 206 with the rest of the file.
  auto part = client.Get(url, {{"Range", "bytes=500-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(500));

  auto other = recording("unlinked.mp4");
  auto refused = client.Get((*server)->base().substr((*server)->origin().size()) +
                            framework::asset_url(other.string()).substr(std::string("asset://localhost/").size()));
  ASSERT_TRUE(refused);
  // Files are served only through the scope, so an unlinked file in the same folder is refused
  // with 403.
  EXPECT_EQ(refused->status, 403);
}

}  // namespace
