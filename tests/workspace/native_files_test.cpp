// Native file access over real folders: the save header, path resolution
// against the file-system scope, fingerprints and the atomic save with its
// races and file-system fallbacks (through the save's fault seam).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>

#include "framework/headers.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"
#include "workspace/native_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace nf = native_files;
using test_support::read_file;
using test_support::write_file;

// The only caller the native file commands accept: label "main" on the app's own origin. Other
// labels, origins, ports or an empty URL are refused.
const framework::Caller main_caller{"main", "brevimark://localhost/index.html", "brevimark://localhost"};

// Turns standard Base64 into the unpadded URL alphabet, the same form the page's `header` helper
// sends.
std::string base64url(std::string_view text) {
  std::string out = base::base64_encode(text);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Builds the save header's JSON; a missing hash becomes JSON null, which expects no file at the
// path.
std::string options_json(const std::string& path, const std::optional<std::string>& hash) {
  nlohmann::json o{{"path", path}, {"expected", {{"hash", hash ? nlohmann::json(*hash) : nlohmann::json()}}}};
  return o.dump();
}

nf::FileError err(std::string_view name, std::string_view message) { return nf::error(name, message); }

// The umask can only be read by setting it, so it is set to zero and put back at once. New files'
// expected modes are masked by it.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Saves write their temporaries next to the target under the `.brevimark-save-` prefix; any such
// name left behind means a save did not clean up.
bool has_temporaries(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".brevimark-save-")) return true;
  return false;
}

// `lstat` reports a link itself rather than its target. Masking with 07777 keeps the permission,
// set-id and sticky bits and drops the file-type bits.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

struct NativeFiles : ::testing::Test {
  test_support::TempDir temp;
  // Canonical, so paths the code resolves compare equal to these even when the temporary folder
  // sits behind a link; only the `granted` subfolder is in scope, leaving `temp` outside it.
  fs::path dir = fs::canonical(temp.path()) / "granted";
  framework::FsScope scope;

  void SetUp() override {
    fs::create_directory(dir);
    ASSERT_TRUE(scope.allow_directory(dir));
  }
  // Clears the save hook so a test that stops part-way cannot leave its fault in place for the
  // next test.
  void TearDown() override { nf::set_save_fault_for_testing(nullptr); }

  // Saves `bytes` expecting the file to have fingerprint `hash`, or expecting no file when `hash`
  // is empty.
  nf::Result<void> save(const fs::path& path, std::string_view bytes, std::optional<std::string> hash) {
    return nf::atomic_write(path.string(), nf::Snapshot{std::move(hash)}, scope, bytes);
  }
};

// Every refused header gives the same invalid-request error, so the page learns nothing about
// which check failed.
TEST(NativeFileOptions, HeaderTable) {
  const auto invalid = err(nf::names::data, nf::messages::invalid_request);
  // The largest accepted value: 16,384 characters of Base64 (12,288 bytes).
  std::string base = options_json("/x", std::nullopt);
  std::string exact = base;
  // Pads the path with 'y' until the JSON is exactly 12,288 bytes, the most whose Base64 (12,288 /
  // 3 × 4) fits in 16,384 characters.
  exact.insert(exact.find("/x") + 2, 12288 - base.size(), 'y');
  ASSERT_EQ(base64url(exact).size(), 16384u);
  auto parsed = nf::parse_options(base64url(exact));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->path.size(), 12288 - base.size() + 2);
  std::string over = exact;
  // 12,291 bytes make 4,097 groups of three, which is 16,388 characters.
  over.insert(over.find("/x") + 2, 3, 'y');  // 16,388 characters, valid otherwise
  EXPECT_EQ(nf::parse_options(base64url(over)).error(), invalid);
  EXPECT_EQ(nf::parse_options(base64url(exact) + "A").error(), invalid);  // 16,385

  const std::string good = options_json("/a/b.txt", "ab");
  const std::string encoded = base64url(good);
  // The "padding" case adds an `x` so the 28-byte JSON leaves one byte over, which forces `==`
  // padding.
  struct Case {
    const char* what;
    std::string value;
  } refused[] = {
      {"empty", ""},
      {"padding", base::base64_encode(std::string_view("{\"path\":\"/a\",\"expected\":{}}x"))},
      {"standard alphabet +", "+" + encoded.substr(1)},
      {"standard alphabet /", encoded.substr(0, 5) + "/" + encoded.substr(6)},
      {"white space inside", encoded.substr(0, 8) + " " + encoded.substr(8)},
      {"tab inside", encoded.substr(0, 8) + "\t" + encoded.substr(8)},
      {"length 4n+1", "e30AA"},
      // "e30" is "{}"; "e31" has non-zero unused bits in its last character.
      {"bad trailing bits", "e31"},
      {"unknown member", base64url(R"({"path":"/a","expected":{},"mode":1})")},
      {"unknown member in expected", base64url(R"({"path":"/a","expected":{"hash":null,"size":1}})")},
      {"duplicate member", base64url(R"({"path":"/a","path":"/b","expected":{}})")},
      {"duplicate hash", base64url(R"({"path":"/a","expected":{"hash":"a","hash":"b"}})")},
      {"trailing data", base64url(R"({"path":"/a","expected":{}} x)")},
      {"NUL and junk after the value", base64url(R"({"path":"/a","expected":{}})" + std::string("\0\xff junk", 7))},
      {"missing expected", base64url(R"({"path":"/a"})")},
      {"missing path", base64url(R"({"expected":{}})")},
      {"expected null", base64url(R"({"path":"/a","expected":null})")},
      {"path not a string", base64url(R"({"path":1,"expected":{}})")},
      {"hash a number", base64url(R"({"path":"/a","expected":{"hash":1}})")},
      {"not an object", base64url(R"(["/a"])")},
      {"invalid UTF-8", base64url("{\"path\":\"/\xff\",\"expected\":{}}")},
  };
  for (const auto& c : refused) {
    auto result = nf::parse_options(c.value);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), invalid) << c.what;
  }

  auto ok = nf::parse_options(encoded);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/a/b.txt");
  EXPECT_EQ(ok->expected.hash, "ab");
  // Surrounding white space, any member order and a non-ASCII path are accepted. An `expected`
  // without `hash` parses to no hash, just as null does.
  auto empty_expected = nf::parse_options(base64url(R"( {"expected":{},"path":"/é"} )"));
  ASSERT_TRUE(empty_expected);
  EXPECT_EQ(empty_expected->path, "/é");
  EXPECT_FALSE(empty_expected->expected.hash);
  EXPECT_EQ(nf::decode_base64url("e30"), "{}");
  // `_` and `-` decode as URL-alphabet characters, giving the two bytes shown.
  EXPECT_EQ(nf::decode_base64url("_-8"), std::string("\xff\xef", 2));
}

TEST_F(NativeFiles, SaveRequestChecksInOrder) {
  const std::string header = base64url(options_json((dir / "new.txt").string(), std::nullopt));
  // Builds a raw byte body with the given request headers; the header value is looked up from
  // these as the router would.
  auto raw = [&](std::map<std::string, std::string> headers, std::string bytes = "data") {
    return framework::Payload(framework::RawBody{std::move(bytes), std::move(headers)});
  };
  auto write = [&](const framework::Caller& caller, const framework::Payload& body) {
    const auto* rb = std::get_if<framework::RawBody>(&body);
    return nf::native_file_write(caller, scope, rb ? framework::header(rb->headers, nf::options_header) : std::nullopt, body);
  };
  const auto wrong_caller = err(nf::names::not_allowed, nf::messages::wrong_caller);
  const auto missing = err(nf::names::data, nf::messages::missing_header);
  // The caller first, whatever else is wrong.
  EXPECT_EQ(write({"presentation", "brevimark://localhost/index.html", ""}, raw({})).error(), wrong_caller);
  EXPECT_EQ(write({"main", "https://example.com/", ""}, raw({})).error(), wrong_caller);
  EXPECT_EQ(write({"main", "brevimark://localhost:1/", ""}, raw({})).error(), wrong_caller);
  EXPECT_EQ(write({"main", "", ""}, raw({})).error(), wrong_caller);
  EXPECT_EQ(write(main_caller, raw({})).error(), missing);
  // A header value with a non-ASCII or control byte is reported as missing rather than passed on
  // to be decoded.
  EXPECT_EQ(write(main_caller, raw({{"x-brevimark-file", "e30\xc3\xa9"}})).error(), missing);
  EXPECT_EQ(write(main_caller, raw({{"x-brevimark-file", "e30\x01"}})).error(), missing);
  // A present but empty header is decoded and refused as invalid.
  EXPECT_EQ(write(main_caller, raw({{"x-brevimark-file", ""}})).error(),
            err(nf::names::data, nf::messages::invalid_request));
  // A JSON body only after the header has been read.
  EXPECT_EQ(nf::native_file_write(main_caller, scope, header, framework::Payload(nlohmann::json::object())).error(),
            err(nf::names::data, nf::messages::not_bytes));
  EXPECT_EQ(nf::native_file_write(main_caller, scope, std::nullopt, framework::Payload(nlohmann::json::object()))
                .error(),
            missing);
  // None of the refused requests created the file.
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  // An empty raw body saves an empty file; the header name in any case.
  ASSERT_TRUE(write(main_caller, raw({{"X-Brevimark-File", header}}, "")));
  EXPECT_EQ(fs::file_size(dir / "new.txt"), 0u);
}

// Sets up a link into the granted folder from outside, a link at a final name pointing inside, and
// one pointing outside. It also adds a folder link leading outside.
TEST_F(NativeFiles, PathTable) {
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "doc.txt", "doc");
  fs::create_directory(temp / "outside");
  write_file(temp / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(dir / "sub", temp / "via");      // a link into the granted folder
  fs::create_symlink(dir / "sub" / "doc.txt", dir / "alias");    // a link at the final name, inside
  fs::create_symlink(temp / "outside" / "secret.txt", dir / "out");  // and one leading out
  fs::create_directory_symlink(temp / "outside", dir / "door");  // a folder link leading out

  struct Case {
    std::string path;
    std::optional<fs::path> target;
    nf::FileError refusal;
  } cases[] = {
      {"doc.txt", {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {"sub/doc.txt", {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {"/a/../b", {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {(dir / "sub" / ".." / "sub" / "doc.txt").string(), {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {(dir / "sub").string() + std::string("\0x", 2), {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {"", {}, err(nf::names::not_allowed, nf::messages::invalid_path)},
      {"/", {}, err(nf::names::not_allowed, nf::messages::no_parent)},
      {"//./", {}, err(nf::names::not_allowed, nf::messages::no_parent)},
      {(temp / "outside" / "secret.txt").string(), {}, err(nf::names::not_allowed, nf::messages::not_granted)},
      {(dir / "door" / "secret.txt").string(), {}, err(nf::names::not_allowed, nf::messages::not_granted)},
      {dir.string() + "-sibling/x", {}, err(nf::names::not_found, nf::messages::gone)},
      {(dir / "gone" / "x.txt").string(), {}, err(nf::names::not_found, nf::messages::gone)},
      {(dir / "alias").string(), {}, err(nf::names::not_allowed, nf::messages::is_link)},
      {(dir / "out").string(), {}, err(nf::names::not_allowed, nf::messages::is_link)},
      {(temp / "via" / "doc.txt").string(), dir / "sub" / "doc.txt", {}},
      {(dir / "." / "sub" / "doc.txt/").string(), dir / "sub" / "doc.txt", {}},
      {(dir / "sub").string(), dir / "sub", {}},
      {(dir / "not-yet.txt").string(), dir / "not-yet.txt", {}},
  };
  // `native_file_allowed` answers every well-formed request with a boolean, true exactly when
  // `resolve_target` succeeds for the same path.
  for (const auto& c : cases) {
    auto resolved = nf::resolve_target(c.path, scope);
    auto allowed = nf::native_file_allowed(main_caller, scope, c.path);
    ASSERT_TRUE(allowed) << c.path;
    if (c.target) {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message;
      EXPECT_EQ(*resolved, *c.target) << c.path;
      EXPECT_TRUE(*allowed) << c.path;
    } else {
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ(resolved.error(), c.refusal) << c.path;
      EXPECT_FALSE(*allowed) << c.path;
    }
  }
  // A wrong caller is an error, not a false answer.
  EXPECT_EQ(nf::native_file_allowed({"presentation", "brevimark://localhost/", ""}, scope, dir.string()).error(),
            err(nf::names::not_allowed, nf::messages::wrong_caller));
  // A single granted file does not grant its neighbours.
  framework::FsScope one;
  ASSERT_TRUE(one.allow_file(dir / "sub" / "doc.txt"));
  EXPECT_TRUE(nf::resolve_target((dir / "sub" / "doc.txt").string(), one));
  EXPECT_FALSE(nf::resolve_target((dir / "sub" / "other.txt").string(), one));
}

TEST_F(NativeFiles, Fingerprints) {
  write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "folder");
  auto snap = [&](const fs::path& p) { return nf::native_file_snapshot(main_caller, scope, p.string()); };
  EXPECT_EQ(snap(dir / "a.txt")->hash, base::sha256_hex("hello"));
  // A missing file is not an error: its fingerprint is null.
  EXPECT_EQ(nf::to_json(*snap(dir / "missing.txt")).dump(), R"({"hash":null})");
  EXPECT_EQ(snap(dir / "folder").error(), err(nf::names::type_mismatch, nf::messages::not_regular));
  EXPECT_EQ(snap(dir / "gone" / "a.txt").error(), err(nf::names::not_found, nf::messages::gone));
  // A file larger than one read, and one of exactly one read.
  std::string big(65536 * 3 + 17, 'q');
  // Multiplying the index by 7 makes the bytes vary across reads, so a chunk hashed twice or out
  // of order changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(dir / "big.bin", big);
  write_file(dir / "one.bin", big.substr(0, 65536));
  EXPECT_EQ(snap(dir / "big.bin")->hash, base::sha256_hex(big));
  EXPECT_EQ(snap(dir / "one.bin")->hash, base::sha256_hex(big.substr(0, 65536)));
  // Before it exists the file has no hash; once created empty it has the digest of zero bytes, so
  // "absent" and "empty" stay distinct.
  EXPECT_EQ(snap(dir / "empty.bin").value().hash, std::nullopt);
  write_file(dir / "empty.bin", "");
  EXPECT_EQ(snap(dir / "empty.bin")->hash, base::sha256_hex(""));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A FIFO is refused as not regular, like a folder.
  EXPECT_EQ(snap(dir / "pipe").error(), err(nf::names::type_mismatch, nf::messages::not_regular));
}

TEST_F(NativeFiles, SavesGuardAgainstChangesAndKeepModes) {
  const auto changed = err(nf::names::invalid_modification, nf::messages::changed);
  const mode_t mask = current_umask();
  // A new name: created by the no-replace move with the temporary's 0600.
  ASSERT_TRUE(save(dir / "new.txt", "first", std::nullopt));
  EXPECT_EQ(read_file(dir / "new.txt"), "first");
  EXPECT_EQ(mode_of(dir / "new.txt"), 0600 & ~mask);
  // Expecting no file where one exists.
  EXPECT_EQ(save(dir / "new.txt", "second", std::nullopt).error(), changed);
  // Replacing with the right hash keeps the old mode (set-id bits dropped).
  ASSERT_EQ(::chmod((dir / "new.txt").c_str(), 02644), 0);
  ASSERT_TRUE(save(dir / "new.txt", "second", base::sha256_hex("first")));
  EXPECT_EQ(read_file(dir / "new.txt"), "second");
  EXPECT_EQ(mode_of(dir / "new.txt"), 0644);
  // A stale hash, and the right digest in upper case.
  EXPECT_EQ(save(dir / "new.txt", "third", base::sha256_hex("first")).error(), changed);
  // Hashes are compared exactly, so the right digest in upper case still counts as a change.
  std::string upper = base::sha256_hex("second");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(save(dir / "new.txt", "third", upper).error(), changed);
  EXPECT_EQ(read_file(dir / "new.txt"), "second");
  // A deleted file that the page still has a hash for.
  fs::remove(dir / "new.txt");
  // The deleted file is not recreated: a hash for a file that is gone counts as a change.
  EXPECT_EQ(save(dir / "new.txt", "third", base::sha256_hex("second")).error(), changed);
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  // Read-only by its mode bits (so also when running as root); a stale hash
  // is reported as a change first.
  write_file(dir / "ro.txt", "keep");
  ASSERT_EQ(::chmod((dir / "ro.txt").c_str(), 0444), 0);
  EXPECT_EQ(save(dir / "ro.txt", "x", base::sha256_hex("keep")).error(),
            err(nf::names::not_allowed, nf::messages::read_only));
  EXPECT_EQ(save(dir / "ro.txt", "x", base::sha256_hex("other")).error(), changed);
  EXPECT_EQ(read_file(dir / "ro.txt"), "keep");
  // A folder is not a file to save over; an ungranted name is refused.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(save(dir / "folder", "x", std::nullopt).error(), err(nf::names::type_mismatch, nf::messages::not_regular));
  EXPECT_EQ(save(temp / "elsewhere.txt", "x", std::nullopt).error(),
            err(nf::names::not_allowed, nf::messages::not_granted));
  // Through a linked folder the save lands in the real one.
  fs::create_directory_symlink(dir, temp / "via");
  ASSERT_TRUE(save(temp / "via" / "linked.txt", "by link", std::nullopt));
  EXPECT_EQ(read_file(dir / "linked.txt"), "by link");
  // The saved name is a regular file, not a link, and no temporary is left.
  EXPECT_FALSE(fs::is_symlink(dir / "linked.txt"));
  EXPECT_FALSE(has_temporaries(dir));
}

TEST_F(NativeFiles, ChangesDuringTheSaveLeaveTheFileAlone) {
  write_file(dir / "doc.txt", "original");
  const std::string hash = base::sha256_hex("original");
  // Someone else replaces the file after the first fingerprint.
  nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path& target) {
    if (step == nf::SaveStep::synced) write_file(target, "theirs");
    return 0;
  });
  EXPECT_EQ(save(dir / "doc.txt", "mine", hash).error(), err(nf::names::invalid_modification, nf::messages::changed));
  EXPECT_EQ(read_file(dir / "doc.txt"), "theirs");
  EXPECT_FALSE(has_temporaries(dir));

  // The name turns into a link while the temporary is written.
  write_file(temp / "elsewhere.txt", "elsewhere");
  nf::set_save_fault_for_testing([&](nf::SaveStep step, const fs::path& target) {
    if (step == nf::SaveStep::synced) {
      fs::remove(target);
      fs::create_symlink(temp / "elsewhere.txt", target);
    }
    return 0;
  });
  // The hash matches the "theirs" contents the first case left, so only the new link causes the
  // refusal, and its target stays untouched.
  EXPECT_EQ(save(dir / "doc.txt", "mine", base::sha256_hex("theirs")).error(),
            err(nf::names::not_allowed, nf::messages::is_link));
  EXPECT_EQ(read_file(temp / "elsewhere.txt"), "elsewhere");
  EXPECT_FALSE(has_temporaries(dir));

  // A file appears under a free name just before the no-replace move.
  nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path& target) {
    if (step == nf::SaveStep::publishing) write_file(target, "appeared");
    return 0;
  });
  EXPECT_EQ(save(dir / "free.txt", "mine", std::nullopt).error(), err(nf::names::operation, nf::messages::io_failed));
  EXPECT_EQ(read_file(dir / "free.txt"), "appeared");
  EXPECT_FALSE(has_temporaries(dir));

  // A failing flush: the temporary goes, the target stays.
  nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path&) { return step == nf::SaveStep::synced ? EIO : 0; });
  EXPECT_EQ(save(dir / "free.txt", "mine", base::sha256_hex("appeared")).error(),
            err(nf::names::operation, nf::messages::io_failed));
  EXPECT_EQ(read_file(dir / "free.txt"), "appeared");
  EXPECT_FALSE(has_temporaries(dir));
}

// Once the new contents are under the target name, a failing flush of its
// folder cannot undo that: the save answers success, so the page takes
// the new contents' fingerprint, and its next save over them goes through.
TEST_F(NativeFiles, AFolderFlushFailingAfterThePublishStillSavesTheFile) {
  write_file(dir / "existing.txt", "old");
  // Three ways to publish: replacing an existing file, the exclusive rename, and the copy reached
  // when both rename and hard link report unsupported.
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    int rename_error, link_error;
  } cases[] = {
      {"existing.txt", base::sha256_hex("old"), 0, 0},
      {"moved.txt", std::nullopt, 0, 0},
      {"copied.txt", std::nullopt, EINVAL, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nf::set_save_fault_for_testing([&](nf::SaveStep step, const fs::path&) {
      return step == nf::SaveStep::exclusive_rename ? c.rename_error : step == nf::SaveStep::hard_link ? c.link_error : 0;
    });
    nf::Result<void> saved;
    int flushes = 0;
    {
      // Makes flushing `dir` fail with EIO and counts the attempts.
      test_support::FolderFlushFault fault(dir, EIO);
      saved = save(dir / c.name, "new", c.expected);
      flushes = fault.hits();
    }
    // Cleared before the follow-up save so it takes the normal path.
    nf::set_save_fault_for_testing(nullptr);
    ASSERT_TRUE(saved) << saved.error().message;
    // The folder is flushed exactly once, and its failure does not turn the published save into an
    // error.
    EXPECT_EQ(flushes, 1) << "the folder is still flushed";
    EXPECT_EQ(read_file(dir / c.name), "new");
    auto now = nf::snapshot(dir / c.name);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, base::sha256_hex("new"));
    ASSERT_TRUE(save(dir / c.name, "newer", base::sha256_hex("new")));
    EXPECT_EQ(read_file(dir / c.name), "newer");
    EXPECT_FALSE(has_temporaries(dir));
  }
}

TEST_F(NativeFiles, NoReplaceMoveFallsBackWhereTheFileSystemLacksIt) {
  const mode_t mask = current_umask();
  struct Case {
    const char* what;
    int rename_error, link_error;
    // The hard-link cases keep the temporary's 0600 mode, while the copy cases create a fresh file
    // with 0666, each masked by the umask.
    mode_t mode;  // the new file's: the temporary's, or a fresh file's
  } cases[] = {
      {"no exclusive rename, hard link", EINVAL, 0, 0600 & ~mask},
      {"rename not implemented, hard link", ENOSYS, 0, 0600 & ~mask},
      {"rename unsupported, hard link", EOPNOTSUPP, 0, 0600 & ~mask},
      {"no hard links (EPERM), exclusive copy", EINVAL, EPERM, 0666 & ~mask},
      {"link not implemented, exclusive copy", ENOSYS, ENOSYS, 0666 & ~mask},
  };
  int n = 0;
  for (const auto& c : cases) {
    nf::set_save_fault_for_testing([&](nf::SaveStep step, const fs::path&) {
      if (step == nf::SaveStep::exclusive_rename) return c.rename_error;
      if (step == nf::SaveStep::hard_link) return c.link_error;
      return 0;
    });
    fs::path target = dir / ("f" + std::to_string(++n) + ".txt");
    // Each case writes a different length and byte, so a file left over from an earlier case
    // cannot pass the read-back.
    std::string bytes(100000 + n, static_cast<char>('a' + n));
    ASSERT_TRUE(save(target, bytes, std::nullopt)) << c.what;
    EXPECT_EQ(read_file(target), bytes) << c.what;
    EXPECT_EQ(mode_of(target), c.mode) << c.what;
    EXPECT_FALSE(has_temporaries(dir)) << c.what;
    // The fallbacks never replace either: a file that appears under the
    // name just before the move stays as it is.
    auto appears = [&](nf::SaveStep step, const fs::path& at) {
      if (step == nf::SaveStep::publishing) write_file(at, "appeared");
      if (step == nf::SaveStep::exclusive_rename) return c.rename_error;
      if (step == nf::SaveStep::hard_link) return c.link_error;
      return 0;
    };
    nf::set_save_fault_for_testing(appears);
    fs::path raced = dir / ("r" + std::to_string(n) + ".txt");
    EXPECT_EQ(save(raced, bytes, std::nullopt).error(), err(nf::names::operation, nf::messages::io_failed)) << c.what;
    EXPECT_EQ(read_file(raced), "appeared") << c.what;
    EXPECT_FALSE(has_temporaries(dir)) << c.what;
  }
  // An error that is not "unsupported" ends the save there.
  nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path&) {
    return step == nf::SaveStep::exclusive_rename ? EINVAL : step == nf::SaveStep::hard_link ? EACCES : 0;
  });
  EXPECT_EQ(save(dir / "denied.txt", "x", std::nullopt).error(), err(nf::names::not_allowed, nf::messages::denied));
  EXPECT_FALSE(fs::exists(dir / "denied.txt"));
  EXPECT_FALSE(has_temporaries(dir));
  // EXDEV from the rename is not treated as unsupported either: no fallback runs and nothing is
  // created.
  nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path&) {
    return step == nf::SaveStep::exclusive_rename ? EXDEV : 0;
  });
  EXPECT_EQ(save(dir / "other.txt", "x", std::nullopt).error(), err(nf::names::operation, nf::messages::io_failed));
  EXPECT_FALSE(fs::exists(dir / "other.txt"));
}

TEST_F(NativeFiles, ExclusiveCopyCleansUpOnlyItsOwnFile) {
  write_file(dir / "source", "source bytes");
  // A source that cannot be read: the copy fails part-way and removes its file.
  base::UniqueFd unreadable(::open((dir / "source").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(nf::copy_exclusive(dir / "copy", unreadable.get()), EBADF);
  EXPECT_FALSE(fs::exists(dir / "copy"));
  // An existing name is never replaced.
  write_file(dir / "taken", "taken");
  base::UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  // The existing name is left as it was, so the cleanup after a failed copy removes only a file
  // the copy created itself.
  EXPECT_EQ(nf::copy_exclusive(dir / "taken", source.get()), EEXIST);
  EXPECT_EQ(read_file(dir / "taken"), "taken");
  ASSERT_EQ(nf::copy_exclusive(dir / "copy", source.get()), 0);
  EXPECT_EQ(read_file(dir / "copy"), "source bytes");
}

TEST_F(NativeFiles, IoConversion) {
  // ENOENT maps to gone and EACCES and EPERM to denied; every other errno listed here, including
  // EEXIST and EINTR, becomes a generic I/O failure.
  EXPECT_EQ(nf::io_error(ENOENT), err(nf::names::not_found, nf::messages::gone));
  EXPECT_EQ(nf::io_error(EACCES), err(nf::names::not_allowed, nf::messages::denied));
  EXPECT_EQ(nf::io_error(EPERM), err(nf::names::not_allowed, nf::messages::denied));
  for (int e : {EROFS, ENOSPC, EEXIST, ENOTDIR, EIO, EINTR})
    EXPECT_EQ(nf::io_error(e), err(nf::names::operation, nf::messages::io_failed)) << e;
  EXPECT_EQ(nf::to_json(err(nf::names::data, nf::messages::not_bytes)).dump(),
            R"({"name":"DataError","message":"File data must be sent as bytes."})");
}

// The broken lock lasts for the process, so it is broken in a child.
TEST_F(NativeFiles, ASaveEndingAbnormallyBreaksTheLockForLaterSaves) {
  // In the child, the hook throws at the flush step and the exception leaves `save`. Every later
  // save, even to a new name, then fails with lock_broken. Snapshots still work, the original is
  // intact and no temporary is left. `std::_Exit` reports the combined result as the exit code
  // without unwinding.
  write_file(dir / "doc.txt", "original");
  EXPECT_EXIT(
      {
        nf::set_save_fault_for_testing([](nf::SaveStep step, const fs::path&) -> int {
          if (step == nf::SaveStep::synced) throw std::runtime_error("unexpected");
          return 0;
        });
        bool thrown = false;
        try {
          (void)save(dir / "doc.txt", "mine", base::sha256_hex("original"));
        } catch (const std::runtime_error&) {
          thrown = true;
        }
        nf::set_save_fault_for_testing(nullptr);
        auto later = save(dir / "doc.txt", "mine", base::sha256_hex("original"));
        auto fresh = save(dir / "fresh.txt", "x", std::nullopt);
        auto snapshot = nf::native_file_snapshot(main_caller, scope, (dir / "doc.txt").string());
        const auto broken = err(nf::names::operation, nf::messages::lock_broken);
        bool ok = thrown && !later && later.error() == broken && !fresh && fresh.error() == broken && snapshot &&
                  snapshot->hash == base::sha256_hex("original") && !has_temporaries(dir) &&
                  read_file(dir / "doc.txt") == "original" && !fs::exists(dir / "fresh.txt");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
