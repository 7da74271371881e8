/*
 * Keeps one used count per budget under its mutex; each move-only share adds to that count and
 * records in held_ what it must give back.
 */
#include "common/budget.h"

#include <utility>

namespace vantorix {

std::shared_ptr<Budget> Budget::create(std::function<std::uint64_t()> limit) {
  return std::shared_ptr<Budget>(new Budget(std::move(limit)));
}

std::shared_ptr<Budget> Budget::create(std::uint64_t limit) {
  return create([limit] { return limit; });
}

std::uint64_t Budget::used() const {
  std::lock_guard guard(mutex_);
  return used_;
}

Budget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

Budget::Share& Budget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool Budget::Share::add(std::uint64_t n) {
  if (!budget_) {
    held_ += n;
    return true;
  }
  // The limit is asked before the lock, so the limit function runs outside the mutex.
  const std::uint64_t limit = budget_->limit_();
  std::lock_guard guard(budget_->mutex_);
  // Comparing against limit - n avoids overflow: with limit 10, used 8 and n 3, 8 > 7 refuses.
  if (n > limit || budget_->used_ > limit - n) return false;
  budget_->used_ += n;
  held_ += n;
  return true;
}

void Budget::Share::release() {
  if (budget_ && held_ > 0) {
    std::lock_guard guard(budget_->mutex_);
    budget_->used_ -= held_;
  }
  held_ = 0;
}

}  // namespace vantorix
