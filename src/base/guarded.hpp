// Guarded<T>: data kept with its lock. If an exception unwinds while the
// lock is held, the data may be half-changed, so the lock marks itself
// failed and every later lock attempt is refused; callers answer with their
// module's fixed "poisoned lock" sentence.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace base {

enum class LockError { poisoned, busy };

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->failed_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    Access(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock; refused only when the lock has failed.
  std::expected<Access, LockError> lock() {
    std::unique_lock lock(mutex_);
    if (failed_) return std::unexpected(LockError::poisoned);
    return Access(this, std::move(lock));
  }

  // Never waits: a lock held elsewhere is refused as busy.
  std::expected<Access, LockError> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(LockError::busy);
    if (failed_) return std::unexpected(LockError::poisoned);
    return Access(this, std::move(lock));
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
  T value_;
};

}  // namespace base
