#pragma once
// A mutex with a broken mark: when a holder leaves the locked section by an exception, the
// mark is set for good. The lock is still taken and released normally afterwards, but the
// data it guards counts as unusable; each user decides what that means.
#include <exception>
#include <mutex>
#include <utility>

namespace vantorix {

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    explicit Guard(BreakableLock& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
    }
    // True when an earlier holder left abnormally.
    bool broken() const { return owner_.broken_; }
    T& operator*() { return owner_.data_; }
    T* operator->() { return &owner_.data_; }

   private:
    BreakableLock& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  BreakableLock() = default;
  explicit BreakableLock(T initial) : data_(std::move(initial)) {}

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // only touched under mutex_
  T data_{};
};

struct NoData {};

}  // namespace vantorix
