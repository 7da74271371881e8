/*
 * Parses URL strings into Url values with the URL standard's state machine, and serializes them
 * back. parse_or_error first cleans the input, then a Parser walks it one byte at a time: each
 * State reads the current byte, may collect it in a buffer, and may step p_ back so the next state
 * sees the same byte again. Path segments gather in segs_ and are joined into the path only at the
 * end. An optional base Url supplies what a relative input leaves out, and hosts pass through
 * parse_host into IPv4, bracketed IPv6, opaque or lower-case ASCII form.
 */
#include "common/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace vantorix::url {
namespace {

// ---------------------------------------------------------------- character classes

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII only; bytes of other letters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The special schemes get authority slashes, backslash read as slash and non-opaque hosts.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "file" || s == "ws" || s == "wss" || s == "ftp";
}

// The percent-encode sets, from the smallest to the largest.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Every set encodes bytes below 0x20 and above 0x7E, so DEL and all non-ASCII bytes are always
// written as %XX: "é" (C3 A9) becomes "%C3%A9".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' covers "[", "\", "]" and "^".
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

// Only a '%' followed by two hex digits decodes; others stay as they are: "%41%g1" gives "A%g1".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse the remaining control bytes, '%' and DEL, which an opaque host would encode
// or keep.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------- hosts

using HostResult = Result<std::string>;

// The standard's IPv4 number parser; nullopt when the text is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // A "0x" or "0X" prefix means hex and any other leading 0 means octal; a bare prefix reads as 0:
  // "0x" gives 0, "010" gives 8, and "08" is no number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap lies far above 2^32, the most any part may reach, and keeps value * radix from
    // wrapping around.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: anything this big fails anyway
  }
  return value;
}

// Always returns at least one part; separators at the ends or side by side give empty parts:
// "a..b." gives a, "", b, "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Judges only the last label, ignoring one empty label left by a final dot: "a.1." and "a.0x1f"
// end in a number, "a.b1" and "." do not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

HostResult parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return HostResult::err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return HostResult::err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return HostResult::err("invalid IPv4 address");
  }
  std::uint64_t limit = 1;
  // With n parts the last may span 5 - n bytes: a single part covers all four, four parts only
  // one.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return HostResult::err("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  return HostResult::ok(serialize_ipv4(static_cast<std::uint32_t>(ipv4)));
}

// Pieces print in lower-case hex without leading zeros. Only runs of two or more zeros compress,
// and of equal runs the first wins: 2001:db8:0:0:1:0:0:1 prints as "[2001:db8::1:0:0:1]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At piece 0 no earlier piece wrote a colon, so both are written here.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Reads up to eight 16-bit pieces of hex; compress records the piece index where "::" stood, and
// an IPv4 tail may fill the last two pieces.
HostResult parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  const HostResult fail = HostResult::err("invalid IPv6 address");

  // A leading colon is allowed only as "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return fail;
    // A colon here follows the one consumed after the previous piece, so it makes a "::"; a second
    // one fails.
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_digit(at(p))) return fail;
        while (at(p) != -1 && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon fails.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // The pieces read after "::" move to the end, leaving zeros between: for "1::2" the 2 moves from
  // piece 1 to piece 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }
  return HostResult::ok(serialize_ipv6(address));
}

// Hosts of non-special schemes: forbidden host bytes fail, all others are kept, with control and
// non-ASCII bytes percent-encoded.
HostResult parse_opaque_host(std::string_view input) {
  for (unsigned char c : input) {
    if (is_forbidden_host(c)) return HostResult::err("forbidden host code point");
  }
  return HostResult::ok(encode(input, EncodeSet::c0_control));
}

// Domain to ASCII: ASCII domains without an "xn--" label are only lower-cased; anything
// else goes through UTS 46 (non-transitional) in libidn2.
HostResult domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string lowered = ascii_lower(domain);
  bool punycode = false;
  for (auto label : split(lowered, '.')) punycode = punycode || label.substr(0, 4) == "xn--";
  if (ascii && !punycode) return HostResult::ok(lowered);

  char* out = nullptr;
  // Non-transitional processing keeps deviation characters such as ß rather than mapping them
  // away. The output is allocated by libidn2, copied, then freed with idn2_free.
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    return HostResult::err(std::string("invalid international domain name: ") + idn2_strerror(rc));
  }
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return HostResult::err("empty host");
  return HostResult::ok(result);
}

HostResult parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A bracketed host must end with "]" and is always read as IPv6.
    if (input.size() < 2 || input.back() != ']') return HostResult::err("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-escapes decode before every check, so "%41" in a host ends up as "a" after
  // lower-casing.
  std::string decoded = percent_decode(input);
  // Bytes that are not UTF-8 decode to U+FFFD, which no domain may contain.
  if (text::to_valid_utf8(decoded) != decoded) return HostResult::err("invalid international domain name");
  // A forbidden ASCII code point stays what it is through the IDNA mapping, so it is refused
  // here already: the IDNA library reads up to the first NUL and would never see the rest.
  for (unsigned char c : decoded) {
    if (c < 0x80 && is_forbidden_domain(c)) return HostResult::err("forbidden domain code point");
  }
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii.value().empty()) return HostResult::err("empty host");
  // The IDNA mapping can turn non-ASCII characters into ASCII ones, so its output is checked as
  // well.
  for (unsigned char c : ascii.value()) {
    if (is_forbidden_domain(c)) return HostResult::err("forbidden domain code point");
  }
  if (ends_in_a_number(ascii.value())) return parse_ipv4(ascii.value());
  return ascii;
}

// ---------------------------------------------------------------- paths

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  // With normalized_only only "C:" counts; otherwise "C|" does too.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// A drive letter counts at the start only when followed by the end or "/", "\", "?" or "#": "c:/x"
// does, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments may also be written with "%2e" in either case.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits the path after its leading slash: "/a/b" gives a and b, "/" one empty segment, and an
// empty or opaque path none.
std::vector<std::string> path_segments(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  for (auto part : split(std::string_view(url.path).substr(1), '/')) segments.emplace_back(part);
  return segments;
}

// Every segment gets a leading slash, so ["a", ""] gives "/a/".
std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// ---------------------------------------------------------------- the state machine

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
  file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// Runs the state machine over the preprocessed input. p_ is signed because states step it back,
// even to -1 before a restart; at returns -1 outside the input, and that value marks the end of
// input.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : -1;
  }
  std::string_view remaining() const {  // after the current character
    std::size_t from = static_cast<std::size_t>(p_ + 1);
    return from <= in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  std::string_view from_here() const {
    return static_cast<std::size_t>(p_) <= in_.size() ? std::string_view(in_).substr(p_) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  void shorten_path() {
    if (url_.scheme == "file" && segs_.size() == 1 && is_windows_drive_letter(segs_[0], true)) return;
    if (!segs_.empty()) segs_.pop_back();
  }
  void copy_path_from_base() { segs_ = path_segments(*base_); }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // "?" and "#" start the query and the fragment in several states.
  bool begin_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query = "";
      state = State::query;
    } else if (c == '#') {
      url_.fragment = "";
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::vector<std::string> segs_;
  std::ptrdiff_t p_ = 0;
};

// Each loop pass handles the byte at p_; a state that wants the next state to see the same byte
// steps p_ back before the loop's increment. The end of input arrives as c == -1, possibly in
// several states in turn, and the loop stops once a pass ends with p_ at or past the end.
Result<Url> Parser::run() {
  using R = Result<Url>;
  State state = State::scheme_start;
  std::string buffer;
  // inside_brackets keeps the colons of an IPv6 host from starting a port; password_token_seen
  // makes only the first colon of the credentials split user from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start:
        if (c != -1 && is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // Stepping back from 0 to -1 lets the increment land on the first byte again.
          --p_;
        }
        break;

      case State::scheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme = buffer;
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::path_or_authority;
            ++p_;
          } else {
            // Anything else, such as "mailto:x@y", has an opaque path kept as text.
            url_.opaque_path = true;
            url_.path.clear();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No scheme after all, as in "foo/bar": the scan restarts at the first byte, now
          // relative to the base.
          p_ = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path admits only a fragment: base "mailto:x" with "#y" gives
        // "mailto:x#y".
        if (!base_ || (base_->opaque_path && c != '#')) return R::err("relative URL without a base");
        if (base_->opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment = "";
          state = State::fragment;
        } else if (base_->scheme != "file") {
          state = State::relative;
          --p_;
        } else {
          state = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          copy_path_from_base();
          url_.query = base_->query;
          if (!begin_query_or_fragment(c, state) && c != -1) {
            url_.query.reset();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::special_authority_ignore_slashes;
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return R::err("missing host after credentials");
          // Backs up over the buffered text and the terminator so the host state reads them again;
          // with no '@' all of it was host.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return R::err("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return R::err(host.error());
          url_.host = host.value();
          buffer.clear();
          state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return R::err("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return R::err(host.error());
          url_.host = host.value();
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (c != -1 && is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return R::err("invalid port number");
            }
            auto def = default_port(url_.scheme);
            if (def && *def == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return R::err("invalid port number");
        }
        break;

      case State::file:
        url_.scheme = "file";
        // A file URL always has a host, empty unless set below.
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          copy_path_from_base();
          url_.query = base_->query;
          if (!begin_query_or_fragment(c, state) && c != -1) {
            url_.query.reset();
            // A relative path starting with a drive letter replaces the base path instead of
            // extending it.
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path();
            } else {
              segs_.clear();
            }
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            auto base_segs = path_segments(*base_);
            if (!starts_with_windows_drive_letter(from_here()) && !base_segs.empty() &&
                is_windows_drive_letter(base_segs[0], true)) {
              segs_.push_back(base_segs[0]);
            }
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer becomes the path's first segment
          } else if (buffer.empty()) {
            url_.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return R::err(host.error());
            // "localhost" is stored as the empty host.
            url_.host = host.value() == "localhost" ? "" : host.value();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (!begin_query_or_fragment(c, state) && c != -1) {
          state = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path:
        if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." pops a segment and, at the end, adds an empty one so the path keeps its trailing
          // slash: "/a/b/.." gives "/a/". A "." is dropped, or at the end leaves an empty segment:
          // "/a/." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) segs_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            segs_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // The first segment of a file path, when a drive letter like "C|", is normalized to
            // "C:".
            if (url_.scheme == "file" && segs_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            segs_.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment(c, state);
        } else {
          // Bytes are encoded as they come, but '%' itself is not, so "%2e" in the input still
          // matches the dot tests.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!begin_query_or_fragment(c, state) && c != -1) {
          append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      // The query is collected raw and encoded in one go when it ends; special schemes also encode
      // "'".
      case State::query:
        if (c == '#' || c == -1) {
          *url_.query += encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != -1) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  // Opaque paths were written as read; others are joined from the segments.
  if (!url_.opaque_path) url_.path = join_segments(segs_);
  return R::ok(std::move(url_));
}

std::string preprocess(std::string_view raw) {
  std::string input = text::to_valid_utf8(raw);
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public interface

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Schemes without a default port, file among them, give none, so any explicit port is kept.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_or_error(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

// Drops the error text.
std::optional<Url> parse(std::string_view input, const Url* base) {
  auto r = parse_or_error(input, base);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(""); }
std::string Url::host_and_port() const {
  std::string out = hostname();
  if (port) out += ":" + std::to_string(*port);
  return out;
}
std::string Url::pathname() const { return path; }
// search and hash give nothing for a present but empty query or fragment, while href keeps the
// bare "?" or "#".
std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : ""; }
std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : ""; }

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme == "file") return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Refuses URLs with no host or an empty one, and file URLs; the scheme's default port is stored as
// none, so 443 on https clears the port.
bool Url::set_port(std::optional<std::uint16_t> value) {
  if (!host || host->empty() || scheme == "file") return false;
  auto def = default_port(scheme);
  if (value && def && *value == *def) value.reset();
  port = value;
  return true;
}

void Url::clear_credentials() {
  username.clear();
  password.clear();
}

}  // namespace vantorix::url
