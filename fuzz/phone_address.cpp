// The phone-agent address normaliser: a result is "http[s]://host[:port]" that the URL
// parser reads back to itself plus the root path, without credentials, path, query or
// fragment, and normalising it again changes nothing; a failure is one of the two error
// codes.
#include <string>

#include "check.h"
#include "common/url.h"
#include "phone/phone_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vantorix::fuzz::as_text(data, size);
  const auto result = vantorix::normalize_phone_base_url(input);
  const std::string shown = vantorix::fuzz::printable(input);
  if (!result) {
    FUZZ_CHECK(result.error() == "missing_base_url" || result.error() == "invalid_phone_base_url",
               shown + ": " + result.error());
    return 0;
  }
  const std::string& base = result.value();
  const std::string detail = shown + " gave " + vantorix::fuzz::printable(base);
  FUZZ_CHECK(base.starts_with("http://") || base.starts_with("https://"), detail);
  const auto url = vantorix::url::parse(base);
  FUZZ_CHECK(url.has_value(), detail);
  FUZZ_CHECK(url->href() == base + "/", detail + " reads as " + vantorix::fuzz::printable(url->href()));
  FUZZ_CHECK(!url->has_credentials() && !url->query && !url->fragment && url->host && !url->host->empty(), detail);
  const auto again = vantorix::normalize_phone_base_url(base);
  FUZZ_CHECK(again.is_ok() && again.value() == base,
             detail + ", then " + (again ? vantorix::fuzz::printable(again.value()) : again.error()));
  return 0;
}
