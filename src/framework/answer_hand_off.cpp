#include "framework/answer_hand_off.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>

namespace framework {
namespace {

// The worker that made an answer sends of its file only what is already
// in memory, and no more than this, so no file keeps it from the next
// request; the rest goes on threads for files alone.
constexpr std::size_t first_file_budget = 64 * 1024;

// Descriptors no thread for files could be started for. Never destroyed:
// the process's end must not close them either.
struct Waiting {
  std::mutex mutex;
  std::vector<std::shared_ptr<base::UniqueFd>> descriptors;
  std::atomic<bool> any{false};
};

Waiting& waiting() {
  static auto* list = new Waiting;
  return *list;
}

}  // namespace

void take_descriptor(std::optional<FilePart>& file, std::vector<std::shared_ptr<base::UniqueFd>>& into) {
  if (file && file->fd) into.push_back(std::move(file->fd));
  file.reset();
}

void close_on_files(base::ThreadPool* files, std::vector<std::shared_ptr<base::UniqueFd>> descriptors) {
  if (descriptors.empty()) return;
  // Shared by the tasks and the caller: a task that is not queued is
  // dropped here, and must not take its descriptor with it.
  auto batch = std::make_shared<std::vector<std::shared_ptr<base::UniqueFd>>>(std::move(descriptors));
  std::size_t queued = 0;
  if (files) {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(batch->size());
    for (std::size_t i = 0; i < batch->size(); ++i)
      tasks.push_back([batch, i] {
        (*batch)[i].reset();
        close_waiting();
      });
    queued = files->post_all(std::move(tasks));
  }
  if (queued == batch->size()) return;
  auto& list = waiting();
  std::lock_guard lock(list.mutex);
  for (auto i = queued; i < batch->size(); ++i) list.descriptors.push_back(std::move((*batch)[i]));
  list.any = true;
}

void close_waiting() {
  auto& list = waiting();
  if (!list.any.load()) return;
  std::vector<std::shared_ptr<base::UniqueFd>> closing;
  std::lock_guard lock(list.mutex);
  closing.swap(list.descriptors);
  list.any = false;
}

Mailbox::Mailbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Mailbox::hand_in(Done answer) {
  bool first = false, late;
  {
    std::lock_guard lock(mutex_);
    late = closed_;
    if (!late) {
      first = done_.empty();
      done_.push_back(std::move(answer));
    }
  }
  if (late) {
    std::vector<Done> dropped;
    dropped.push_back(std::move(answer));
    return let_go(dropped);
  }
  // One wake-up for however many answers pile up before the loop takes them.
  if (first) {
    std::uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

std::vector<Done> Mailbox::take() {
  std::vector<Done> ready;
  std::lock_guard lock(mutex_);
  ready.swap(done_);
  return ready;
}

bool Mailbox::is_closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Mailbox::close() {
  std::vector<Done> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(done_);
  }
  let_go(dropped);
}

void Mailbox::let_go(std::vector<Done>& answers) {
  std::vector<std::shared_ptr<base::UniqueFd>> descriptors;
  for (auto& answer : answers) take_descriptor(answer.answer.file, descriptors);
  close_on_files(files_.lock().get(), std::move(descriptors));
}

void send_on_worker(int fd, Done& answer, std::size_t file_budget, bool on_files) {
  bool progress = false;
  auto budget = std::min(write_budget, answer.answer.bytes.size() - answer.out_pos + file_budget);
  answer.sent = send_some(fd, answer.answer.bytes, answer.out_pos, answer.answer.file, budget, progress);
  // Its descriptor is free as soon as the file has gone.
  if (answer.sent == Sent::all && on_files) answer.answer.file.reset();
  if (answer.sent == Sent::blocked) answer.unsent = unsent_bytes(fd);
}

void send_new_answer(Mailbox& mailbox, int fd, Done answer, std::size_t left, bool on_files) {
  std::size_t file_budget = 0;
  if (answer.answer.file) file_budget = on_files ? write_budget : cached_bytes(*answer.answer.file, first_file_budget);
  send_on_worker(fd, answer, file_budget, on_files);
  if (answer.sent == Sent::all && (!answer.answer.keep_alive || left == 0)) {
    ::shutdown(fd, SHUT_WR);
    answer.shut = true;
  }
  mailbox.hand_in(std::move(answer));
}

}  // namespace framework
