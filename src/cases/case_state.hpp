// The managed state of the case store: the open cases by token, the
// folders being opened, the picked parent folders by token, the chunked
// writes in progress by upload id with the names they will write, the
// release of each case folder's last closed opening, and the lock of the
// recording links.
//
// Lock order wherever two are held at once: the single-instance queue,
// then a case's commit lock (CaseHold), then `parents`, then a folder's
// opening turn, then `open`, then `uploads`, then `held_names`, which is
// held only to look names up, add or remove one. `open`, `uploads` and
// `held_names` are taken by commands of the UI thread: no disk I/O runs
// under them elsewhere. An opening does its file work holding its
// folder's turn; an opening of that folder on the UI thread waits for it,
// as it would do that work itself, but never for a closing case, which is
// waited for without the turn. `releases` is held only to look up or
// record a release, and no lock is taken under it; a release is waited
// for outside it. `media_lock` is never held with another lock of this
// state. The recent-cases lock (recents.hpp) is taken inside an opening,
// under its turn and the queue or `parents` lock at most, and takes no
// lock of this state itself. The exclusive lock of a case folder is only
// ever tried, never waited for.
#pragma once

#include <sys/types.h>

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>  // guarded.hpp uses std::exchange
#include <variant>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"
#include "cases/case_info.hpp"
#include "cases/case_path.hpp"
#include "cases/errors.hpp"

namespace cases {

// The folder of the program's settings files (recent cases and the like).
using DataFolder = std::function<base::Result<std::filesystem::path>()>;

// What file work on an open case keeps while it runs, outside the
// open-cases lock: the case's lock file, so that no other process can open
// the case before the work ends even if case_close drops the case
// meanwhile, and the lock that serialises the case's checkpoint commits.
// `released` is ready once the lock file is closed: a reopening in this
// process waits on it, since a closed case still finishing is our own.
struct CaseHold {
  CaseHold() : released(done.get_future().share()) {}
  CaseHold(const CaseHold&) = delete;
  CaseHold& operator=(const CaseHold&) = delete;
  ~CaseHold() {
    lock.reset();
    done.set_value();
  }

  base::UniqueFd lock;                     // ".brevimark/case.lock", holding the exclusive lock
  base::Guarded<std::monostate> commits;  // guards no data
  std::promise<void> done;
  std::shared_future<void> released;
};

struct OpenCase {
  CaseInfo info;                    // with the token it is registered under
  std::filesystem::path root;       // canonical case folder
  base::UniqueFd root_fd;           // the case folder; every later path starts from it
  std::shared_ptr<CaseHold> hold;   // shared with the file work in progress
};

// The target names of the uploads in progress, each by its folder (device
// and inode) and name: a unique begin passes over them as over existing
// files. Several plain uploads may hold one name.
struct TargetName {
  dev_t device = 0;
  ino_t folder = 0;
  std::string name;
  auto operator<=>(const TargetName&) const = default;
};
using HeldNames = base::Guarded<std::multiset<TargetName>>;

// One name held while its holder lives: an upload lets go of its name
// however it ends (finished, aborted, dropped by case_close, or the state
// going away), never by a separate step that could be missed.
class HeldName {
 public:
  HeldName() = default;
  HeldName(HeldNames& names, TargetName name);  // the caller has added it
  HeldName(HeldName&& other) noexcept;
  HeldName& operator=(HeldName&& other) noexcept;
  ~HeldName() { release(); }

 private:
  void release() noexcept;
  HeldNames* names_ = nullptr;
  TargetName name_;
};

// The temporary of an upload, open for writing, with the bytes accepted
// so far. A chunk holds its lock while it writes, never the uploads lock,
// which case_close takes on the UI thread. Finishing closes the file, so a
// chunk after it finds none; closing the case or aborting removes the
// temporary, and a chunk already writing ends in the removed file.
struct UploadFile {
  base::UniqueFd fd;
  std::uint64_t written = 0;
};

// One chunked write in progress.
struct Upload {
  std::string case_token;       // the open case that began it
  CasePath temporary;           // ".brevimark/tmp/<upload id>.tmp"
  CasePath target;              // the final file, after unique naming
  std::string relative;         // the case-relative target as answered to the page
  std::shared_ptr<base::Guarded<UploadFile>> file;  // shared with a chunk being written
  bool replace = true;          // false for a unique name: published only where no file is
  HeldName held;                // the target's name, until the upload ends
};

// Openings of one case folder take turns: the later one finds the case
// the earlier one opened, instead of failing on the case lock that opening
// holds, which belongs to its open file and not to this process. Openings
// of other folders do not wait.
class OpeningTurns {
 public:
  // Held while it lives; the next opening of the folder may then go on.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class OpeningTurns;
    Turn(OpeningTurns& owner, std::filesystem::path root) noexcept : owner_(owner), root_(std::move(root)) {}
    OpeningTurns& owner_;
    std::filesystem::path root_;
  };

  // The turn of the canonical folder `root`, once no other opening holds it.
  Turn take(const std::filesystem::path& root);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::filesystem::path> taken_;
};

class CaseState {
 public:
  // Settings in the application data folder.
  CaseState();
  // Settings in `data_folder` (created when needed).
  explicit CaseState(std::filesystem::path data_folder);
  explicit CaseState(DataFolder data_folder);

  const DataFolder& data_folder() const { return data_folder_; }

  OpeningTurns openings;
  base::Guarded<std::map<std::string, OpenCase>> open;
  base::Guarded<std::map<std::string, std::filesystem::path>> parents;
  // The hold release of the case last closed in each folder (canonical).
  base::Guarded<std::map<std::filesystem::path, std::shared_future<void>>> releases;
  HeldNames held_names;  // before `uploads`, which let go of them
  base::Guarded<std::map<std::string, Upload>> uploads;
  base::Guarded<std::monostate> media_lock;  // guards no data

 private:
  DataFolder data_folder_;
};

}  // namespace cases
