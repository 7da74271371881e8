/*
 * Implements the reader's pieces as byte-level scanning over one document view: white space,
 * strings with escapes and surrogate pairs, numbers sorted into unsigned, signed or float,
 * literals, whole-value skipping, and the texts that describe a wrongly typed value. The only
 * state is the document, the byte index and a nesting depth. Every error is thrown as ReadError,
 * its line and column found by rescanning the document up to the index. Callers frame containers
 * with next_member, expect_colon and end_container, and must pair each enter with a leave so the
 * depth stays at most 128.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "common/text.h"

namespace vantorix::json {

namespace {

// Deepest allowed nesting; enter counts before comparing, so opening a 129th container fails.
constexpr int kMaxDepth = 128;

// Only the four JSON white space bytes; other spaces, such as U+00A0, are not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes a code point as 1 to 4 UTF-8 bytes chosen by its range; for U+00E9 that is 0xC0|3 then
// 0x80|0x29, giving C3 A9. It relies on getting no surrogate and nothing above U+10FFFF, which
// read_escape ensures.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Integers print exactly; floats print in fixed notation, so the description never shows an
// exponent.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
  std::string text(buf, r.ec == std::errc() ? r.ptr : buf);
  // A float whose text has no point, such as 1e3 printed as "1000", gets ".0", giving "floating
  // point `1000.0`", so it never looks like an integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

Position Reader::position_of(std::size_t index) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < doc_.size(); ++i) {
    if (doc_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

std::string Reader::with_position(std::string_view message, Position p) {
  return std::string(message) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// fail points at the last consumed byte, fail_at_next at the byte after it, clamped to the
// document's end.
void Reader::fail(std::string_view message) const { throw ReadError(with_position(message, position())); }
void Reader::fail_at_next(std::string_view message) const { throw ReadError(with_position(message, peek_position())); }

std::optional<char> Reader::peek() const {
  if (index_ < doc_.size()) return doc_[index_];
  return std::nullopt;
}

// Unlike peek, this consumes the white space, so the index moves.
std::optional<char> Reader::peek_ws() {
  while (index_ < doc_.size() && is_ws(doc_[index_])) ++index_;
  return peek();
}

// Each enter needs a matching leave once its container is done; skip_value pairs them itself.
void Reader::enter() {
  if (++depth_ > kMaxDepth) fail_at_next("recursion limit exceeded");
}

// Reads exactly four hex digits in either case, most significant first: "00e9" gives 0x00E9.
// Running out of input reports an unterminated string.
std::uint16_t Reader::read_hex4() {
  std::uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = doc_[index_++];
    v = static_cast<std::uint16_t>(v << 4);
    if (c >= '0' && c <= '9') v |= static_cast<std::uint16_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint16_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint16_t>(c - 'A' + 10);
    else fail("invalid escape");
  }
  return v;
}

// Called just after the backslash; single-letter escapes append their byte, and only "u" goes on
// to the code point handling below.
void Reader::read_escape(std::string& out) {
  if (at_end()) fail("EOF while parsing a string");
  const char c = doc_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  std::uint32_t cp = read_hex4();
  // A low surrogate with no high one before it is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (index_ + 1 >= doc_.size() || doc_[index_] != '\\' || doc_[index_ + 1] != 'u') {
      if (index_ + 1 >= doc_.size()) {
        // With fewer than two bytes left, the index jumps to the end so the error points at the
        // document's last byte.
        index_ = doc_.size();
        fail("unexpected end of hex escape");
      }
      fail_at_next("lone leading surrogate in hex escape");
    }
    // Skips the backslash and "u" of the second escape.
    index_ += 2;
    const std::uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
}

// Copies each run of unescaped bytes in one append, raw_start marking where the run began; the run
// is flushed before every escape and at the closing quote.
std::string Reader::read_string_body() {
  std::string out;
  std::size_t raw_start = index_;
  for (;;) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = doc_[index_];
    if (c == '"') {
      out.append(doc_.substr(raw_start, index_ - raw_start));
      ++index_;
      // Escapes always yield valid UTF-8, so this check catches raw bytes that are not; the error
      // points at the closing quote.
      if (text::to_valid_utf8(out) != out) fail("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(doc_.substr(raw_start, index_ - raw_start));
      ++index_;
      read_escape(out);
      raw_start = index_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      // The index moves past the control byte first so the error points at it.
      ++index_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++index_;
  }
}

// Compares the expected letters one by one: "nu" at the end fails with EOF, "nulx" with "expected
// ident" at the x. Whatever follows the literal is left to the caller.
void Reader::read_literal_rest(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) fail("EOF while parsing a value");
    const char c = doc_[index_++];
    if (c != expected) fail("expected ident");
  }
}

// Follows the JSON number grammar: optional minus, then "0" or a digit run not starting with 0,
// optional fraction, optional exponent. Integer digits accumulate in 64 bits; a number with a
// fraction, an exponent or too many digits becomes a float parsed from the consumed text.
Number Reader::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++index_;
  }
  // A lone "-" at the end fails here.
  if (at_end()) fail_at_next("EOF while parsing a value");
  const char first = doc_[index_++];
  if (!is_digit(first)) fail("invalid number");
  bool overflow = false;
  std::uint64_t value = static_cast<std::uint64_t>(first - '0');
  if (first == '0') {
    // A leading zero may not be followed by a digit: "01" fails at the 1.
    if (peek() && is_digit(*peek())) fail_at_next("invalid number");
  } else {
    while (peek() && is_digit(*peek())) {
      const auto d = static_cast<std::uint64_t>(*peek() - '0');
      // Sets overflow when value * 10 + d would pass 2^64 - 1; later digits are still consumed but
      // no longer added, and the number becomes a float, as 18446744073709551616 (2^64) does.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++index_;
    }
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    if (!peek()) fail_at_next("EOF while parsing a value");
    if (!is_digit(*peek())) fail_at_next("invalid number");
    while (peek() && is_digit(*peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    // An exponent needs at least one digit after its optional sign: "1e" at the end fails with
    // EOF, "1e+x" as an invalid number.
    if (peek() == '+' || peek() == '-') ++index_;
    if (at_end()) fail("EOF while parsing a value");
    if (!is_digit(doc_[index_++])) fail("invalid number");
    while (peek() && is_digit(*peek())) ++index_;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = value;
      return n;
    }
    // A negative integer fits when its magnitude is at most 2^63. Negating in unsigned arithmetic
    // and casting gives the two's complement value, so "-9223372036854775808" yields INT64_MIN,
    // and "-0" yields signed 0.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      n.i = value == 0 ? 0 : static_cast<std::int64_t>(0 - value);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  const auto text = doc_.substr(start, index_ - start);
  // The text includes sign, fraction and exponent, so from_chars reads the whole number at once.
  auto r = std::from_chars(text.data(), text.data() + text.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    bool tiny = false;
    // Only a negative exponent marks the range error as underflow: "1e-400" reads as 0.0 and
    // "-1e-400" as -0.0, while "1e400" or a 400-digit integer fails.
    if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) tiny = text.substr(e + 1).starts_with('-');
    if (!tiny) fail("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// The first call, with first true, accepts a member without a comma; later calls require one. "[1
// 2]" fails with "expected `,` or `]`", "[1,]" with "trailing comma". A leading comma, as in
// "[,1]", is handed back as a member and fails when the caller reads the value.
bool Reader::next_member(bool& first, char close) {
  const bool object = close == '}';
  auto c = peek_ws();
  if (!c) fail_at_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
  if (*c == close) return false;
  if (*c == ',' && !first) {
    ++index_;
    c = peek_ws();
    if (!c) fail_at_next("EOF while parsing a value");
    if (*c == close) fail_at_next("trailing comma");
    return true;
  }
  if (!first) fail_at_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
  first = false;
  return true;
}

void Reader::expect_colon() {
  auto c = peek_ws();
  if (!c) fail_at_next("EOF while parsing an object");
  if (*c != ':') fail_at_next("expected `:`");
  ++index_;
}

// When called before next_member has returned false, a comma ahead is reported as a trailing comma
// and anything else as trailing characters.
void Reader::end_container(char close) {
  auto c = peek_ws();
  if (!c) fail_at_next(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  if (*c == close) {
    ++index_;
    return;
  }
  if (*c == ',') fail_at_next("trailing comma");
  fail_at_next("trailing characters");
}

// Checks the same grammar as a full read while discarding the result, so a malformed value is
// still an error; containers recurse through enter and leave, which bound the nesting.
void Reader::skip_value() {
  auto c = peek_ws();
  if (!c) fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n': ++index_; read_literal_rest("ull"); return;
    case 't': ++index_; read_literal_rest("rue"); return;
    case 'f': ++index_; read_literal_rest("alse"); return;
    case '"': ++index_; (void)read_string_body(); return;
    case '[': {
      enter();
      ++index_;
      bool first = true;
      while (next_member(first, ']')) skip_value();
      end_container(']');
      leave();
      return;
    }
    case '{': {
      enter();
      ++index_;
      bool first = true;
      while (next_member(first, '}')) {
        // next_member has already skipped white space, so plain peek sees the key's quote.
        if (peek() != '"') fail_at_next("key must be a string");
        ++index_;
        (void)read_string_body();
        expect_colon();
        skip_value();
      }
      end_container('}');
      leave();
      return;
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        (void)read_number();
        return;
      }
      fail_at_next("expected value");
  }
}

void Reader::fail_invalid_type(std::string_view expected) {
  const auto c = peek_ws();
  if (!c) fail_at_next("EOF while parsing a value");
  std::string what;
  switch (*c) {
    case 'n': ++index_; read_literal_rest("ull"); what = "null"; break;
    case 't': ++index_; read_literal_rest("rue"); what = "boolean `true`"; break;
    case 'f': ++index_; read_literal_rest("alse"); what = "boolean `false`"; break;
    case '"': ++index_; what = describe_string(read_string_body()); break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (*c != '-' && !is_digit(*c)) fail_at_next("expected value");
      what = describe(read_number());
  }
  fail("invalid type: " + what + ", expected " + std::string(expected));
}

}  // namespace vantorix::json
