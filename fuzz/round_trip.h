#pragma once
// The promises of a typed JSON document reader (manifests): a refusal names its line and
// column; what it reads is JSON that nlohmann-json accepts; and the record it reads,
// written back as JSON, reads again to the same record.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"

namespace vantorix::fuzz {

// `parse(text)` gives a Result of the record, `written(record)` its JSON.
template <class Parse, class Write>
void check_read_write_read(std::string_view doc, Parse&& parse, Write&& written) {
  const auto first = parse(doc);
  if (!first) {
    FUZZ_CHECK(first.error().find(" at line ") != std::string::npos, first.error());
    return;
  }
  FUZZ_CHECK(nlohmann::ordered_json::accept(doc.begin(), doc.end()), "read a document that is not JSON: " + printable(doc));
  std::string text;
  try {
    text = written(first.value()).dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    FUZZ_CHECK(false, std::string("a read text cannot be written back: ") + e.what());
  }
  const auto second = parse(text);
  FUZZ_CHECK(second.is_ok(), "written back " + text + " fails: " + second.error());
  FUZZ_CHECK(written(second.value()).dump() == text, "first " + text + "\n  second " + written(second.value()).dump());
}

}  // namespace vantorix::fuzz
