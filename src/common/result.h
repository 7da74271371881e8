#pragma once
// A value or an error text: how native operations report failures that reach the page.
#include <optional>
#include <string>
#include <utility>

namespace vantorix {

template <class T>
class [[nodiscard]] Result {
 public:
  static Result ok(T value) { return Result(std::move(value), {}); }
  static Result err(std::string error) { return Result(std::nullopt, std::move(error)); }

  bool is_ok() const { return value_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> value_;
  std::string error_;
};

struct Unit {};

}  // namespace vantorix
