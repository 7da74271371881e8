#pragma once
// A bound on something many holders use at once (bytes in flight, open descriptors): each
// holder takes its share from one budget and gives it back when it ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vantorix {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // `limit` is asked at every take, so that a limit that moves (the process's descriptor
  // limit) holds as it is now.
  static std::shared_ptr<Budget> create(std::function<std::uint64_t()> limit);
  static std::shared_ptr<Budget> create(std::uint64_t limit);

  // What one holder has taken; given back when it goes.
  class Share {
   public:
    Share() = default;
    ~Share() { release(); }
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Takes `n` more; false, with nothing taken, when that would pass the limit. A share
    // without a budget takes anything.
    bool add(std::uint64_t n);
    std::uint64_t held() const { return held_; }
    void release();

   private:
    friend class Budget;
    explicit Share(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
    std::shared_ptr<Budget> budget_;
    std::uint64_t held_ = 0;
  };

  // An empty share of this budget.
  Share share() { return Share(shared_from_this()); }
  std::uint64_t limit() const { return limit_(); }
  std::uint64_t used() const;

 private:
  explicit Budget(std::function<std::uint64_t()> limit) : limit_(std::move(limit)) {}
  std::function<std::uint64_t()> limit_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
};

}  // namespace vantorix
