/*
 * Reads a launcher release manifest from JSON text: an object whose `version` and `url` strings
 * are required and whose `sha256` and `notes` are optional, with unknown keys skipped. Notes may
 * be null, a string or an array of strings. read_whole runs one reader over the whole text,
 * refuses anything but whitespace after the value, and turns a thrown json::ReadError into an
 * error Result carrying its message.
 */
#include "launcher_update/launcher_manifest.h"

#include <optional>

#include "common/json_reader.h"
#include "launcher_update/launcher_update.h"

namespace vantorix {
namespace {

using json::Reader;

const char kNotesMismatch[] = "data did not match any variant of untagged enum Notes";

std::string read_string(Reader& r) {
  if (r.peek_ws() != '"') r.fail_invalid_type("a string");
  r.bump();
  return r.read_string_body();
}

// Notes: null, a text, or a list of texts. Any other value is read to its end and then
// refused as a whole.
std::string read_notes(Reader& r) {
  const auto c = r.peek_ws();
  if (!c) r.fail_at_next("EOF while parsing a value");
  if (*c == 'n') {
    r.bump();
    r.read_literal_rest("ull");
    return "";
  }
  if (*c == '"') return read_string(r);
  if (*c != '[') {
    r.skip_value();
    r.fail(kNotesMismatch);
  }
  r.enter();
  r.bump();
  std::string joined;
  bool first = true, all_texts = true;
  std::size_t texts = 0;
  while (r.next_member(first, ']')) {
    // Once a non-string element appears, all_texts stays false and later strings are skipped too,
    // so ["a", 1, "b"] is read to its end and then refused.
    if (r.peek_ws() == '"' && all_texts) {
      // A newline goes before every text but the first: ["a","b"] gives "a\nb", and [] gives "".
      if (texts++ > 0) joined += '\n';
      r.bump();
      joined += r.read_string_body();
    } else {
      all_texts = false;
      r.skip_value();
    }
  }
  r.end_container(']');
  r.leave();
  if (!all_texts) r.fail(kNotesMismatch);
  return joined;
}

LauncherManifest read_manifest(Reader& r) {
  if (r.peek_ws() != '{') r.fail_invalid_type("struct LauncherManifest");
  r.enter();
  r.bump();
  std::optional<std::string> version, url, sha256, notes;
  bool first = true;
  while (r.next_member(first, '}')) {
    if (r.peek() != '"') r.fail_at_next("key must be a string");
    r.bump();
    const std::string key = r.read_string_body();
    std::optional<std::string>* slot = key == "version" ? &version
                                       : key == "url"   ? &url
                                       : key == "sha256" ? &sha256
                                       : key == "notes" ? &notes
                                                        : nullptr;
    // The colon is consumed before an unknown key's value is skipped, so the reader stays in step.
    r.expect_colon();
    if (!slot) {
      r.skip_value();
      continue;
    }
    // Only the four known keys are checked for repeats; a repeated unknown key is skipped each
    // time.
    if (slot->has_value()) r.fail("duplicate field `" + key + "`");
    *slot = slot == &notes ? read_notes(r) : read_string(r);
  }
  r.end_container('}');
  r.leave();
  if (!version) r.fail("missing field `version`");
  if (!url) r.fail("missing field `url`");
  // A missing sha256 or notes becomes "", the same as notes given as null.
  return {std::move(*version), std::move(*url), sha256.value_or(""), notes.value_or("")};
}

template <class T, class F>
Result<T> read_whole(std::string_view text, F&& read) {
  try {
    Reader r(text);
    T value = read(r);
    // Text such as `{...} x` fails here.
    if (r.peek_ws()) r.fail_at_next("trailing characters");
    return Result<T>::ok(std::move(value));
  } catch (const json::ReadError& e) {
    return Result<T>::err(e.what());
  }
}

}  // namespace

Result<LauncherManifest> parse_launcher_manifest(std::string_view text) {
  return read_whole<LauncherManifest>(text, read_manifest);
}

Result<std::string> deserialize_notes(std::string_view json_value) {
  return read_whole<std::string>(json_value, read_notes);
}

}  // namespace vantorix
