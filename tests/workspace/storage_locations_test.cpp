// Storage locations: the settings file, the link rule, the marker test,
// the storage information and the folder choice, over real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace workspace_test;
using test_support::read_file;
using test_support::write_file;
namespace wf = workspace_files;

// A case reference in lower-case hyphenated form, reused by the tests below.
constexpr const char* uuid_lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// The literal "workspace" is accepted only in exactly that spelling, and UUID text in several
// spellings. A capitalized or padded name, an empty or other word, and a UUID one digit short are
// refused.
TEST(WorkspaceNames, CaseReferences) {
  for (const char* ok : {"workspace", uuid_lower, "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                         "6f9619ff8b86d011b42d00c04fc964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                         "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"})
    EXPECT_TRUE(wf::case_reference_ok(ok)) << ok;
  for (const char* bad : {"Workspace", "workspace ", "", "case", "6f9619ff-8b86-d011-b42d-00c04fc964f"})
    EXPECT_FALSE(wf::case_reference_ok(bad)) << bad;
}

TEST_F(WorkspaceFixture, SettingsFileReading) {
  fs::path file = data / "workspace-locations.v1.json";
  fs::create_directories(data);
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // The padding length subtracts the head and the two closing characters. So head.size() +
  // (settings_limit - head.size() - 2) + 2 equals settings_limit exactly.
  const std::string padded_head = R"({"release":{},"x":")";
  std::string exact = padded_head + std::string(wf::settings_limit - padded_head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), wf::settings_limit);
  // A file of exactly settings_limit bytes reads, but one trailing space more fails with the
  // generic message. The limit is checked on size before parsing.
  const std::vector<Case> cases = {
      {exact, ""},
      {exact + " ", "Invalid storage settings"},
      {"{}", "missing field `release`"},
      {R"({"release":{},"release":{}})", "duplicate key: release"},
      {R"({"recovery":"/a","release":{},"other":[1]})", ""},
      {R"({"release":{"workspace":7}})", "invalid type in `release`: expected a path"},
      {"not json", "?"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto read = wf::config(files);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text.substr(0, 60) << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text.substr(0, 60);
      // "?" marks a failure whose message is not compared.
      if (c.error != "?") {
        EXPECT_EQ(read.error(), c.error);
      }
    }
  }
  // The oversized file reaches every command that needs the settings.
  write_file(file, exact + " ");
  auto info = wf::workspace_storage_info(main_page, files, "workspace");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "Invalid storage settings");
  // Beginning a recovery write also reads the settings, so it fails with the same message.
  auto begun = begin("recovery", "workspace", "index.json", uuid_lower);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "Invalid storage settings");

  // A FIFO in place of the settings is refused without waiting for a writer.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
  auto fifo = wf::config(files);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Invalid storage settings");
}

// Settings are written compactly, with an unset recovery written as null. A failing write leaves
// only the previous file, and a path that is not valid UTF-8 is refused.
TEST_F(WorkspaceFixture, SettingsSaveIsCompactAndRemovesAFailedTemporary) {
  wf::Locations locations;
  locations.release["workspace"] = "/r/one";
  ASSERT_TRUE(wf::save_config(files, locations));
  EXPECT_EQ(read_file(data / "workspace-locations.v1.json"), R"({"recovery":null,"release":{"workspace":"/r/one"}})");

  locations.recovery = "/x/Brevimark Recovery";
  // The fault makes the write of the temporary fail; it is reset straight after, since it is
  // shared.
  wf::set_save_fault_for_testing([](const fs::path&) -> base::Status { return base::fail("disk full"); });
  auto saved = wf::save_config(files, locations);
  wf::set_save_fault_for_testing(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "disk full");
  // The failed temporary was removed and the old settings were not touched.
  EXPECT_EQ(listing(data).size(), 1u) << "only the old settings file stays";
  EXPECT_EQ(read_file(data / "workspace-locations.v1.json"), R"({"recovery":null,"release":{"workspace":"/r/one"}})");

  locations.recovery = std::string("/bad\xff");
  auto invalid = wf::save_config(files, locations);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "path contains invalid UTF-8 characters");
}

// plain accepts paths whose tail does not exist yet, including relative ones. It refuses a link at
// any point, whether it is the last part or comes before parts that are missing.
TEST_F(WorkspaceFixture, PlainRefusesALinkAnywhereOnTheWay) {
  fs::create_directories(temp / "real" / "inner");
  fs::create_directory_symlink(temp / "real", temp / "link");
  EXPECT_TRUE(wf::plain(temp / "real" / "inner" / "not" / "yet"));
  EXPECT_TRUE(wf::plain("relative/that/does/not/exist"));
  for (auto path : {temp / "link", temp / "link" / "inner", temp / "link" / "inner" / "missing"}) {
    auto refused = wf::plain(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "Linked folders are not supported.");
  }
  // A link that leads nowhere is passed over, as a missing part.
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  EXPECT_TRUE(wf::plain(temp / "dangling"));
}

// The marker file must exist and hold exactly the version-one text, with no newline or padding.
// Another version, an oversized file and a FIFO are refused with the same message.
TEST_F(WorkspaceFixture, OwnedSnapshotNeedsTheExactMarker) {
  fs::path copy = temp / "copy";
  fs::create_directory(copy);
  auto missing = wf::owned_snapshot(copy);
  ASSERT_FALSE(missing);
  // A missing marker passes on the operating system's error text instead of the ownership message.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  for (std::string content : {std::string("brevimark-recovery-v1\n"), std::string("brevimark-recovery-v2"),
                              std::string(101, 'a'), std::string("brevimark-recovery-v1") + std::string(80, ' ')}) {
    write_file(copy / ".brevimark-recovery", content);
    auto refused = wf::owned_snapshot(copy);
    ASSERT_FALSE(refused) << content;
    EXPECT_EQ(refused.error(), "This is not an owned recovery folder.");
  }
  write_file(copy / ".brevimark-recovery", "brevimark-recovery-v1");
  EXPECT_TRUE(wf::owned_snapshot(copy));
  fs::remove(copy / ".brevimark-recovery");
  ASSERT_EQ(::mkfifo((copy / ".brevimark-recovery").c_str(), 0666), 0);
  EXPECT_EQ(wf::owned_snapshot(copy).error(), "This is not an owned recovery folder.");
}

// With no settings file, the info creates the default recovery folder and reports release as null
// and unavailable. It names the working recovery folder without creating it and writes no
// settings.
TEST_F(WorkspaceFixture, StorageInfoDefaultsAndCaseReferences) {
  auto info = wf::workspace_storage_info(main_page, files, "workspace");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["recovery"], (data / "Recovery copies").string());
  EXPECT_TRUE(fs::is_directory(data / "Recovery copies"));
  EXPECT_EQ((*info)["recoveryAvailable"], true);
  EXPECT_EQ((*info)["release"], nullptr);
  EXPECT_EQ((*info)["releaseAvailable"], false);
  EXPECT_EQ((*info)["settings"], data.string());
  EXPECT_EQ((*info)["workingRecovery"], (data / "EBWebView").string());
  EXPECT_FALSE(fs::exists(data / "EBWebView"));
  EXPECT_FALSE(fs::exists(data / "workspace-locations.v1.json"));

  // The case reference is checked exactly, and a caller other than the main page is refused.
  EXPECT_EQ(wf::workspace_storage_info(main_page, files, "Workspace").error(), "Invalid case reference");
  EXPECT_EQ(wf::workspace_storage_info(other_window, files, "workspace").error(),
            "This action is only available in the Brevimark window.");
}

// The default recovery folder and the one made inside a chosen folder are
// flushed into their parents before anything is written in them; a failed
// flush fails the command with its text and saves nothing.
TEST_F(WorkspaceFixture, NewStorageFoldersAreFlushedIntoTheirParents) {
  fs::create_directories(data);
  // Each row pairs a command with the parent folder whose flush is faulted while it runs.
  struct Row {
    const char* what;
    fs::path parent;
    std::function<base::Status()> run;
  };
  const Row rows[] = {
      {"default recovery", data,
       [&]() -> base::Status {
         auto info = wf::workspace_storage_info(main_page, files, "workspace");
         if (!info) return base::fail(info.error());
         return {};
       }},
      {"chosen recovery", chosen,
       [&]() -> base::Status {
         auto saved = wf::workspace_choose_folder(main_page, files, "recovery", "workspace", picks(chosen));
         if (!saved) return base::fail(saved.error());
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // An EIO flush fault on the parent fails the command with the operating system's error text.
      test_support::FolderFlushFault fault(row.parent, EIO);
      auto refused = row.run();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "Input/output error (os error 5)");
    }
    // Neither failing command wrote the settings file.
    EXPECT_FALSE(fs::exists(data / "workspace-locations.v1.json"));
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Made again anew, on a file system that cannot flush folders.
    fs::remove_all(data / "Recovery copies");
    fs::remove_all(chosen / "Brevimark Recovery");
    test_support::FolderFlushFault fault(row.parent, EINVAL);
    EXPECT_TRUE(row.run());
  }
}

// choose_release returns the canonical folder it stored. Release folders are keyed by the exact
// text sent, so the lower- and upper-case forms of one UUID are separate entries.
TEST_F(WorkspaceFixture, ChoosingFolders) {
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  fs::path first = temp / "first", second = temp / "second";
  fs::create_directory(first);
  fs::create_directory(second);

  // Release folders are kept per case reference text, exactly as sent.
  choose_release(uuid_lower, first);
  choose_release(upper, second);
  EXPECT_EQ(choose_release(uuid_lower, second), fs::canonical(second));
  auto read = wf::config(files);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->release.at(uuid_lower), fs::canonical(second));
  EXPECT_EQ(read->release.at(upper), fs::canonical(second));

  // Recovery: the canonical folder with "Brevimark Recovery", made once.
  fs::path through_dots = first / ".." / "first";
  for (int i = 0; i < 2; ++i) {
    auto saved = wf::workspace_choose_folder(main_page, files, "recovery", "workspace", picks(through_dots));
    ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    EXPECT_EQ(**saved, (fs::canonical(first) / "Brevimark Recovery").string());
  }
  EXPECT_EQ(wf::recovery_root(files).value(), fs::canonical(first) / "Brevimark Recovery");
  EXPECT_EQ(listing(first).size(), 1u) << "no probe file is left";
  // The upper-case reference reads its own release entry.
  auto info = wf::workspace_storage_info(main_page, files, upper);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["release"], fs::canonical(second).string());
  EXPECT_EQ((*info)["releaseAvailable"], true);
}

// Every refusal leaves no settings file and creates nothing through the link.
TEST_F(WorkspaceFixture, RefusedChoicesSaveNothing) {
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "linked");
  struct Case {
    std::string kind, case_id;
    std::optional<fs::path> pick;
    std::string error;  // "" for a cancelled panel
  };
  const std::vector<Case> cases = {
      {"release", "Workspace", chosen, "Invalid destination"},
      {"Release", "workspace", chosen, "Invalid destination"},
      {"release", "workspace", std::nullopt, ""},
      {"release", "workspace", temp / "linked", "Linked folders are not supported."},
      {"recovery", "workspace", temp / "linked", "Linked folders are not supported."},
      {"release", "workspace", temp / "gone", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto saved = wf::workspace_choose_folder(main_page, files, c.kind, c.case_id, picks(c.pick));
    if (c.error.empty()) {
      ASSERT_TRUE(saved);
      EXPECT_FALSE(*saved);
    } else {
      ASSERT_FALSE(saved) << c.kind;
      EXPECT_EQ(saved.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(data / "workspace-locations.v1.json"));
  EXPECT_TRUE(listing(temp / "real").empty());
  auto window = wf::workspace_choose_folder(other_window, files, "release", "workspace", picks(chosen));
  EXPECT_EQ(window.error(), "This action is only available in the Brevimark window.");
}

TEST_F(WorkspaceFixture, PanelGetsTheKindsTitle) {
  std::vector<std::string> titles;
  // Records the title and answers as a cancelled panel, so nothing is saved.
  wf::FolderPicker record = [&](std::string_view title) -> base::Result<std::optional<fs::path>> {
    titles.emplace_back(title);
    return std::optional<fs::path>();
  };
  ASSERT_TRUE(wf::workspace_choose_folder(main_page, files, "recovery", "workspace", record));
  ASSERT_TRUE(wf::workspace_choose_folder(main_page, files, "release", "workspace", record));
  EXPECT_EQ(titles, (std::vector<std::string>{"Choose where Brevimark recovery copies are saved",
                                              "Choose the case release folder"}));
}

// The stored locations still point into the removed folder. The info reports both as unavailable
// and still shows the recovery path, writes in either kind are refused with the unavailability
// message, and the folder is never created again.
TEST_F(WorkspaceFixture, ARemovedDriveIsReportedNotRecreated) {
  fs::path drive = temp / "drive";
  fs::create_directory(drive);
  choose_release("workspace", drive);
  ASSERT_TRUE(wf::workspace_choose_folder(main_page, files, "recovery", "workspace", picks(drive)));
  fs::remove_all(drive);
  auto info = wf::workspace_storage_info(main_page, files, "workspace");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["recoveryAvailable"], false);
  EXPECT_EQ((*info)["releaseAvailable"], false);
  EXPECT_EQ((*info)["recovery"], (drive / "Brevimark Recovery").string());
  EXPECT_FALSE(fs::exists(drive));
  for (const char* kind : {"release", "recovery"}) {
    auto begun = begin(kind, "workspace", kind == std::string("release") ? "a.pdf" : "index.json", uuid_lower);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(),
              "The selected storage drive or folder is unavailable. Local recovery remains on this computer.");
  }
  EXPECT_FALSE(fs::exists(drive));
}

}  // namespace

namespace {

// The application data folder reached through a linked data home (as when
// ~/.local/share is a link) is taken at its real place, so the link rule
// does not refuse every recovery write.
TEST(WorkspaceDataFolder, ALinkedDataHomeIsResolvedOnce) {
  test_support::TempDir temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "linked");
  // The final 1 overwrites any value already in the environment, so files below sees the linked
  // data home.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (temp / "linked").c_str(), 1), 0);
  wf::WorkspaceFiles files;
  auto info = wf::workspace_storage_info(main_page, files, "workspace");
  ASSERT_TRUE(info) << info.error();
  // The application folder is expected under the canonical target, not under the link.
  fs::path real = fs::canonical(temp / "real") / "com.brevimark.desktop";
  EXPECT_EQ((*info)["recovery"], (real / "Recovery copies").string());
  // Beginning a recovery write succeeds, so the link rule does not refuse the resolved data
  // folder.
  auto begun = wf::workspace_write_begin(main_page, files, "recovery", "workspace", "index.json",
                                         std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  ASSERT_TRUE(begun) << begun.error();
  // The write is aborted using the id from its begin.
  EXPECT_TRUE(wf::workspace_write_abort(main_page, files, (*begun)["id"]));
}

}  // namespace
