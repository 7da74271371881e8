#pragma once
// A pull reader over one JSON document that knows where it stands: every error it raises
// carries " at line L column C". Lines count from 1; the column is the number of bytes
// consumed on the current line, so an error found after reading a value points at that
// value's last byte, and an error about the next byte points at that byte itself.
//
// Callers walk the document themselves (typed records with their own field rules); the
// reader supplies the pieces: white space, strings, numbers, literals, skipping a value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorix::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// A reading error; what() is the full text including the position.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON number as read: an unsigned or negative integer when it fits 64 bits, else a float.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a value that has the wrong type is described in a type error, for example
// "integer `5`", "string \"x\"", "null", "sequence", "map".
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

class Reader {
 public:
  explicit Reader(std::string_view document) : doc_(document) {}

  // Skips white space (blank, tab, carriage return, line feed); returns the next byte.
  std::optional<char> peek_ws();
  std::optional<char> peek() const;
  void bump() { ++index_; }
  bool at_end() const { return index_ >= doc_.size(); }

  // Position of the last consumed byte, and of the next byte.
  Position position() const { return position_of(index_); }
  Position peek_position() const { return position_of(index_ + 1 > doc_.size() ? doc_.size() : index_ + 1); }

  // Errors at the two positions above.
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at_next(std::string_view message) const;
  static std::string with_position(std::string_view message, Position p);

  // After an opening quote: the decoded text up to and including the closing quote.
  std::string read_string_body();
  // At the first byte of a number ("-" or a digit).
  Number read_number();
  // After the first letter of a literal: consumes the rest ("ull", "rue", "alse").
  void read_literal_rest(std::string_view rest);
  // Reads and discards one well-formed value of any kind.
  void skip_value();
  // Reads the value ahead, which has the wrong type, and fails with
  // "invalid type: <its description>, expected <expected>" at its last byte.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // After the opening brace of an object or bracket of an array: the separator before the
  // next member. Returns false at the closing byte (not consumed); otherwise leaves the
  // reader on the member's first byte. `first` is updated.
  bool next_member(bool& first, char close);
  // Consumes white space and the ":" after a key.
  void expect_colon();
  // Consumes white space and the closing byte of an object or array.
  void end_container(char close);

  // Nesting guard for recursive readers.
  void enter();
  void leave() { --depth_; }

 private:
  Position position_of(std::size_t index) const;
  void read_escape(std::string& out);
  std::uint16_t read_hex4();

  std::string_view doc_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace vantorix::json
