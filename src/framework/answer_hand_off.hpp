// How a loopback server's answers pass between its loop, its request
// workers and its threads for files, and where a file's descriptor is let
// go. The last close of a file's descriptor may wait as long as the file's
// share does (a FUSE or network file system flushes at close), so it
// happens on a thread for files alone, where the wait holds nothing else:
// never on the loop, nor on a request's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_pool.hpp"
#include "base/unique_fd.hpp"
#include "framework/loopback_server.hpp"
#include "framework/socket_send.hpp"

namespace framework {

// What one go at sending an answer sends at most; then the other
// connections have their turn.
constexpr std::size_t write_budget = 4 * 1024 * 1024;

// An answer as a worker left it: the worker that made it sends what the
// socket takes at once (of its file, only what is in memory), so the
// sending (and on loopback the receiving side's work with it) is spread
// over the workers; the loop sends the rest of the bytes in memory, and
// hands a file part to a file thread each time the socket takes more,
// since reading a file may take long.
struct Done {
  std::uint64_t id;
  RawAnswer answer;
  bool first = true;  // the answer as made, not a part of it sent later
  std::size_t out_pos = 0;
  Sent sent = Sent::more;
  bool shut = false;  // all of it went, and the connection ends with it
  std::size_t unsent = unsent_unknown;  // in the socket when it took no more
};

// Empties `file`, moving its descriptor (if any) to `into`, to be closed by
// close_on_files.
void take_descriptor(std::optional<FilePart>& file, std::vector<std::shared_ptr<base::UniqueFd>>& into);

// Closes each descriptor on a thread for files, a task each, so a close
// that waits holds no other. `files` may be null (its pool is gone). A
// descriptor no thread can be started for is neither closed here, which
// could wait, nor kept for good: the next task to end on a thread for
// files, of any server, closes it.
void close_on_files(base::ThreadPool* files, std::vector<std::shared_ptr<base::UniqueFd>> descriptors);

// On a thread for files, at the end of each task: closes the descriptors
// that waited for one. Costs an atomic load when none wait.
void close_waiting();

// Where workers and threads for files hand in their answers. A thread for
// files may outlive the loop (a read that does not return), so it shares
// only this and the connection's socket, and hands in nothing once the
// loop has ended: the files of answers not taken go to threads for files.
class Mailbox {
 public:
  base::UniqueFd wake;  // readable when answers wait

  Mailbox();
  void set_files(std::weak_ptr<base::ThreadPool> files) { files_ = std::move(files); }
  void hand_in(Done answer);
  std::vector<Done> take();
  bool is_closed();
  // The loop has ended: what is handed in from now on is dropped.
  void close();

 private:
  void let_go(std::vector<Done>& answers);

  std::mutex mutex_;
  std::vector<Done> done_;
  bool closed_ = false;
  std::weak_ptr<base::ThreadPool> files_;
};

// On a worker or a thread for files: sends what the socket takes now of
// an answer, and of its file at most `file_budget` bytes. On a thread for
// files, a file sent whole is let go at once; a request's worker leaves it
// in the answer for the loop to hand on.
void send_on_worker(int fd, Done& answer, std::size_t file_budget, bool on_files);

// Sends what the socket takes now of a new answer (on a request's worker,
// of its file only what is in memory), ends the connection's output when
// it was all of its last answer, and hands it in.
void send_new_answer(Mailbox& mailbox, int fd, Done answer, std::size_t left, bool on_files);

}  // namespace framework
