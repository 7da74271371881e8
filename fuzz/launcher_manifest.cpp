// The release manifest reader: a manifest it reads, written back as JSON, reads again to
// the same manifest; what it reads is JSON that nlohmann-json accepts; and a refusal names
// its line and column.
#include <string>

#include <nlohmann/json.hpp>

#include "launcher_update/launcher_manifest.h"
#include "round_trip.h"

namespace {

using nlohmann::ordered_json;
using vantorix::LauncherManifest;

ordered_json written(const LauncherManifest& m) {
  return {{"version", m.version}, {"url", m.url}, {"sha256", m.sha256}, {"notes", m.notes}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorix::fuzz::check_read_write_read(
      vantorix::fuzz::as_text(data, size), [](std::string_view text) { return vantorix::parse_launcher_manifest(text); }, written);
  return 0;
}
