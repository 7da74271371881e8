// The JSON reader against nlohmann-json. A document the reader walks to its end holds the
// same values nlohmann-json reads from it; a document it refuses is refused by
// nlohmann-json too, apart from the reader's own limits (nesting depth, numbers too large
// for a double). A NUL byte, which nlohmann-json takes for the end of the input, is
// refused wherever it stands. Skipping a value fails exactly where walking it fails, and every error
// names a line and column inside the document.
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "common/json_reader.h"

namespace {

using nlohmann::json;
using vantorix::json::Number;
using vantorix::json::ReadError;
using vantorix::json::Reader;

json walk(Reader& r) {
  const auto c = r.peek_ws();
  if (!c) r.fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n': r.bump(); r.read_literal_rest("ull"); return nullptr;
    case 't': r.bump(); r.read_literal_rest("rue"); return true;
    case 'f': r.bump(); r.read_literal_rest("alse"); return false;
    case '"': r.bump(); return r.read_string_body();
    case '[': {
      r.enter();
      r.bump();
      json out = json::array();
      bool first = true;
      while (r.next_member(first, ']')) out.push_back(walk(r));
      r.end_container(']');
      r.leave();
      return out;
    }
    case '{': {
      r.enter();
      r.bump();
      json out = json::object();
      bool first = true;
      while (r.next_member(first, '}')) {
        if (r.peek() != '"') r.fail_at_next("key must be a string");
        r.bump();
        const std::string key = r.read_string_body();
        r.expect_colon();
        out[key] = walk(r);  // the last of repeated keys wins, as in nlohmann-json
      }
      r.end_container('}');
      r.leave();
      return out;
    }
    default: break;
  }
  if (*c != '-' && !(*c >= '0' && *c <= '9')) r.fail_at_next("expected value");
  const Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::Unsigned: return n.u;
    case Number::Kind::Signed: return n.i;
    case Number::Kind::Float: break;
  }
  return n.f;
}

template <class F>
std::string error_of(std::string_view doc, F&& read) {
  Reader r(doc);
  try {
    read(r);
    if (r.peek_ws()) r.fail_at_next("trailing characters");
  } catch (const ReadError& e) {
    return e.what();
  }
  return {};
}

// " at line L column C" at the end of `error`, inside `doc`.
void check_position(std::string_view doc, const std::string& error) {
  const auto at = error.rfind(" at line ");
  FUZZ_CHECK(at != std::string::npos, error);
  std::size_t line = 0, column = 0;
  FUZZ_CHECK(std::sscanf(error.c_str() + at, " at line %zu column %zu", &line, &column) == 2, error);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = doc.find('\n', start);
    FUZZ_CHECK(nl != std::string_view::npos, "line past the end: " + error);
    start = nl + 1;
  }
  const auto end = std::min(doc.find('\n', start), doc.size());
  FUZZ_CHECK(line >= 1 && column <= end - start, "column past the line's end: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = vantorix::fuzz::as_text(data, size);
  json walked;
  const std::string walk_error = error_of(doc, [&](Reader& r) { walked = walk(r); });
  const std::string skip_error = error_of(doc, [](Reader& r) { r.skip_value(); });
  FUZZ_CHECK(walk_error == skip_error, "walk: " + walk_error + "\n  skip: " + skip_error);

  const bool has_nul = doc.find('\0') != std::string_view::npos;
  FUZZ_CHECK(!has_nul || !walk_error.empty(), "read a document with a NUL byte: " + walked.dump());
  const json theirs = json::parse(doc.begin(), doc.end(), nullptr, false);
  if (walk_error.empty()) {
    FUZZ_CHECK(!theirs.is_discarded(), "read, but nlohmann-json refuses " + vantorix::fuzz::printable(doc));
    FUZZ_CHECK(walked == theirs, "ours " + walked.dump() + " theirs " + theirs.dump());
    return 0;
  }
  check_position(doc, walk_error);
  const bool own_limit = walk_error.starts_with("recursion limit exceeded") ||
                         walk_error.starts_with("number out of range");
  FUZZ_CHECK(own_limit || has_nul || theirs.is_discarded(), walk_error + " but nlohmann-json reads " + theirs.dump());
  return 0;
}
