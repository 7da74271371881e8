// The distribution manifest reader: a manifest it reads, written back as JSON, reads again
// to the same manifest; what it reads is JSON that nlohmann-json accepts; and a refusal
// names its line and column.
#include <string>

#include <nlohmann/json.hpp>

#include "bootstrap/manifest.h"
#include "round_trip.h"

namespace {

using nlohmann::ordered_json;
using vantorix::dist::Manifest;

ordered_json written(const Manifest& m) {
  ordered_json layers = ordered_json::array();
  for (const auto& l : m.layers) {
    layers.push_back({{"id", l.id},
                      {"title", l.title},
                      {"file", l.file},
                      {"sha256", l.sha256},
                      {"installPath", l.install_path},
                      {"version", l.version ? ordered_json(*l.version) : ordered_json(nullptr)},
                      {"required", l.required},
                      {"size", l.size ? ordered_json(*l.size) : ordered_json(nullptr)}});
  }
  return {{"mirrors", m.mirrors}, {"layers", layers}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorix::fuzz::check_read_write_read(
      vantorix::fuzz::as_text(data, size), [](std::string_view text) { return vantorix::dist::parse_manifest(text); }, written);
  return 0;
}
