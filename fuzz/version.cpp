// The version rules: no version is newer than itself, two versions are never both newer
// than each other, "newer" is transitive, and a version equals its numeric parts joined
// with ".". The input is up to three versions separated by NUL bytes.
#include <string>

#include "check.h"
#include "launcher_update/launcher_update.h"

namespace {

std::string joined_parts(std::string_view version) {
  std::string out;
  for (auto part : vantorix::version_parts(version)) out += (out.empty() ? "" : ".") + std::to_string(part);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantorix::fuzz::printable;
  using vantorix::is_newer_version;
  const auto [a, rest] = vantorix::fuzz::split_at_nul(vantorix::fuzz::as_text(data, size));
  const auto [b, c] = vantorix::fuzz::split_at_nul(rest);
  for (auto v : {a, b, c}) {
    FUZZ_CHECK(!is_newer_version(v, v), printable(v) + " is newer than itself");
    const std::string plain = joined_parts(v);
    FUZZ_CHECK(!is_newer_version(v, plain) && !is_newer_version(plain, v), printable(v) + " differs from " + printable(plain));
  }
  FUZZ_CHECK(!(is_newer_version(a, b) && is_newer_version(b, a)), printable(a) + " and " + printable(b) + " are both newer");
  if (is_newer_version(a, b) && is_newer_version(b, c))
    FUZZ_CHECK(is_newer_version(a, c), printable(a) + " > " + printable(b) + " > " + printable(c) + " but not " + printable(a) + " > " + printable(c));
  return 0;
}
