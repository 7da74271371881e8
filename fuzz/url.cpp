// The URL parser: every href it produces parses back to itself with the same components,
// alone and as the result of a relative reference. The input is one URL, or a base and a
// URL separated by a NUL byte.
#include <string>

#include "check.h"
#include "common/url.h"

namespace {

using vantorix::url::Url;

std::string components(const Url& u) {
  return u.protocol() + "|" + u.username + "|" + u.password + "|" + u.hostname() + "|" +
         (u.port ? std::to_string(*u.port) : std::string()) + "|" + u.pathname() + "|" + u.search() + "|" +
         u.hash() + "|" + u.origin();
}

void check_round_trip(const Url& u, std::string_view input) {
  const std::string href = u.href();
  const auto again = vantorix::url::parse(href);
  FUZZ_CHECK(again.has_value(), "href " + vantorix::fuzz::printable(href) + " of " + vantorix::fuzz::printable(input) +
                                    " does not parse");
  FUZZ_CHECK(again->href() == href, "href " + vantorix::fuzz::printable(href) + " parses to " +
                                        vantorix::fuzz::printable(again->href()));
  FUZZ_CHECK(components(*again) == components(u), vantorix::fuzz::printable(components(u)) + " became " +
                                                      vantorix::fuzz::printable(components(*again)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vantorix::fuzz::as_text(data, size);
  const auto [first, second] = vantorix::fuzz::split_at_nul(text);
  const auto alone = vantorix::url::parse(first);
  if (alone) check_round_trip(*alone, first);
  if (text.find('\0') == std::string_view::npos || !alone) return 0;
  if (const auto relative = vantorix::url::parse(second, &*alone)) check_round_trip(*relative, second);
  return 0;
}
