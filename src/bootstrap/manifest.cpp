/*
 * Turns manifest bytes into a Manifest and decides where manifests and layer archives come from.
 * ManifestReader walks the JSON strictly: each record is read key by key, unknown keys are
 * skipped, a repeated or absent required field becomes an error, and anything after the top-level
 * object is rejected. parse_manifest turns any read error into an error result. manifest_sources
 * merges two environment variables with the built-in list through manifest_sources_from, and the
 * two path helpers place the cache file and the layer download folder under the install root.
 */
#include "bootstrap/manifest.h"

#include <array>
#include <cstdlib>

#include "bootstrap/dist_text.h"
#include "common/json_reader.h"

#ifndef VANTORIX_DIST_SERVER_BASE
// Each default below applies only when the build does not define the macro;
// built_in_manifest_sources joins them into URLs.
#define VANTORIX_DIST_SERVER_BASE "https://dist.example.invalid"
#endif
#ifndef VANTORIX_DIST_RELEASE_BASE
#define VANTORIX_DIST_RELEASE_BASE "https://code.example.invalid"
#endif
#ifndef VANTORIX_DIST_RELEASE_OWNER
#define VANTORIX_DIST_RELEASE_OWNER "vantorix"
#endif
#ifndef VANTORIX_DIST_RELEASE_REPO
#define VANTORIX_DIST_RELEASE_REPO "vantorix-dist"
#endif
#ifndef VANTORIX_DIST_PROXY_BASE
#define VANTORIX_DIST_PROXY_BASE "https://download-proxy.example.invalid"
#endif

namespace vantorix::dist {

namespace {

using json::Reader;

// A typed walk over the manifest document. Field errors without a place of their own
// (missing and duplicate fields) take the position where the object's reading stopped.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view bytes) : r_(bytes) {}

  // Exactly one manifest object is accepted; any non-whitespace after its closing brace fails at
  // that character, so two concatenated documents are refused.
  Manifest read_document() {
    Manifest m = read_manifest();
    if (r_.peek_ws()) r_.fail_at_next("trailing characters");
    return m;
  }

 private:
  struct FieldError {
    std::string message;
  };

  std::string read_string() {
    const auto c = r_.peek_ws();
    if (!c) r_.fail_at_next("EOF while parsing a value");
    if (*c != '"') r_.fail_invalid_type("a string");
    r_.bump();
    return r_.read_string_body();
  }

  // A value starting with 'n' must spell null and yields nullopt; anything else goes through
  // read_string, so a wrong type is reported as expecting a string.
  std::optional<std::string> read_optional_string() {
    if (r_.peek_ws() == 'n') {
      r_.bump();
      r_.read_literal_rest("ull");
      return std::nullopt;
    }
    return read_string();
  }

  bool read_bool() {
    const auto c = r_.peek_ws();
    if (!c) r_.fail_at_next("EOF while parsing a value");
    if (*c == 't') { r_.bump(); r_.read_literal_rest("rue"); return true; }
    if (*c == 'f') { r_.bump(); r_.read_literal_rest("alse"); return false; }
    r_.fail_invalid_type("a boolean");
  }

  // Accepts null or an integer that fits u64. A non-negative signed reading is widened, and a
  // negative one is an invalid value. A float such as 1.5 breaks out of the switch to the
  // invalid-type failure below. Characters that cannot start a number are refused before any
  // number is read.
  std::optional<std::uint64_t> read_optional_u64() {
    const auto c = r_.peek_ws();
    if (c == 'n') {
      r_.bump();
      r_.read_literal_rest("ull");
      return std::nullopt;
    }
    if (!c) r_.fail_at_next("EOF while parsing a value");
    if (*c != '-' && !(*c >= '0' && *c <= '9')) r_.fail_invalid_type("u64");
    const json::Number n = r_.read_number();
    switch (n.kind) {
      case json::Number::Kind::Unsigned: return n.u;
      case json::Number::Kind::Signed:
        if (n.i >= 0) return static_cast<std::uint64_t>(n.i);
        r_.fail("invalid value: " + json::describe(n) + ", expected u64");
      case json::Number::Kind::Float: break;
    }
    r_.fail("invalid type: " + json::describe(n) + ", expected u64");
  }

  // Each call of element must consume exactly one array member; an empty array calls it zero
  // times.
  template <class F>
  void read_list(F&& element) {
    const auto c = r_.peek_ws();
    if (!c) r_.fail_at_next("EOF while parsing a value");
    if (*c != '[') r_.fail_invalid_type("a sequence");
    r_.enter();
    r_.bump();
    bool first = true;
    while (r_.next_member(first, ']')) element();
    r_.end_container(']');
    r_.leave();
  }

  // Reads one object as the record `name`; `field` handles a key and returns false for
  // keys the record does not know. Returns normally once the closing brace is read.
  template <class F, class Check>
  void read_struct(std::string_view name, F&& field, Check&& check_missing) {
    const auto c = r_.peek_ws();
    if (!c) r_.fail_at_next("EOF while parsing a value");
    if (*c != '{') r_.fail_invalid_type("struct " + std::string(name));
    r_.enter();
    r_.bump();
    // A field error is held instead of propagating at once, so the reader can first try to finish
    // the object.
    std::optional<std::string> field_error;
    try {
      bool first = true;
      while (r_.next_member(first, '}')) {
        if (r_.peek() != '"') r_.fail_at_next("key must be a string");
        r_.bump();
        const std::string key = r_.read_string_body();
        // Unknown keys have their colon and whole value skipped, so extra fields do not fail the
        // read.
        if (!field(key)) {
          r_.expect_colon();
          r_.skip_value();
        }
      }
      // Runs once the member loop ends, so a missing field is reported only after every present
      // key has been read.
      check_missing();
    } catch (const FieldError& e) {
      field_error = e.message;
    }
    // The pending field error is raised where the attempt to finish the object stopped. A read
    // error from that attempt is discarded in its favour.
    if (field_error) {
      try {
        r_.end_container('}');
      } catch (const json::ReadError&) {
      }
      r_.fail(*field_error);
    }
    r_.end_container('}');
    r_.leave();
  }

  template <class T, class F>
  void set_once(std::optional<T>& slot, std::string_view key, F&& read) {
    // The duplicate is detected before the colon, so the second value is never read.
    if (slot) throw FieldError{"duplicate field `" + std::string(key) + "`"};
    r_.expect_colon();
    slot = read();
  }

  static void require(bool present, std::string_view key) {
    if (!present) throw FieldError{"missing field `" + std::string(key) + "`"};
  }

  Layer read_layer() {
    std::optional<std::string> id, title, file, sha256, install_path;
    // Nested optionals separate "not seen" from an explicit null. {"version": null} still fills
    // the outer slot, so a second version key counts as a duplicate. Both an absent key and null
    // end as nullopt.
    std::optional<std::optional<std::string>> version;
    std::optional<bool> required;
    std::optional<std::optional<std::uint64_t>> size;
    read_struct(
        "Layer",
        [&](const std::string& key) {
          if (key == "id") set_once(id, key, [&] { return read_string(); });
          else if (key == "title") set_once(title, key, [&] { return read_string(); });
          else if (key == "file") set_once(file, key, [&] { return read_string(); });
          else if (key == "sha256") set_once(sha256, key, [&] { return read_string(); });
          else if (key == "installPath") set_once(install_path, key, [&] { return read_string(); });
          else if (key == "version") set_once(version, key, [&] { return read_optional_string(); });
          else if (key == "required") set_once(required, key, [&] { return read_bool(); });
          else if (key == "size") set_once(size, key, [&] { return read_optional_u64(); });
          else return false;
          return true;
        },
        [&] {
          require(id.has_value(), "id");
          require(file.has_value(), "file");
          require(sha256.has_value(), "sha256");
          require(install_path.has_value(), "installPath");
        });
    Layer layer;
    layer.id = std::move(*id);
    // A missing title becomes empty, which display_title turns into the id; a missing required
    // flag means false.
    layer.title = title.value_or("");
    layer.file = std::move(*file);
    layer.sha256 = std::move(*sha256);
    layer.install_path = std::move(*install_path);
    layer.version = version.value_or(std::nullopt);
    layer.required = required.value_or(false);
    layer.size = size.value_or(std::nullopt);
    return layer;
  }

  Manifest read_manifest() {
    std::optional<std::vector<std::string>> mirrors;
    std::optional<std::vector<Layer>> layers;
    read_struct(
        "Manifest",
        [&](const std::string& key) {
          if (key == "mirrors") {
            set_once(mirrors, key, [&] {
              std::vector<std::string> out;
              read_list([&] { out.push_back(read_string()); });
              return out;
            });
          } else if (key == "layers") {
            set_once(layers, key, [&] {
              std::vector<Layer> out;
              read_list([&] { out.push_back(read_layer()); });
              return out;
            });
          } else {
            return false;
          }
          return true;
        },
        [&] {
          require(mirrors.has_value(), "mirrors");
          require(layers.has_value(), "layers");
        });
    return Manifest{std::move(*mirrors), std::move(*layers)};
  }

  Reader r_;
};

}  // namespace

// The reader is built per call. A ReadError thrown anywhere in the walk becomes the error result
// with its message.
Result<Manifest> parse_manifest(std::string_view bytes) {
  try {
    return Result<Manifest>::ok(ManifestReader(bytes).read_document());
  } catch (const json::ReadError& e) {
    return Result<Manifest>::err(e.what());
  }
}

std::vector<std::string> manifest_sources_from(const std::optional<std::string>& urls_env,
                                               const std::optional<std::string>& url_env,
                                               const std::vector<std::string>& built_in) {
  std::vector<std::string> out;
  // Splits one candidate on newline, carriage return, comma or semicolon and trims Unicode spaces.
  // It keeps each non-empty piece that is not already in out, so the first occurrence across all
  // inputs fixes the order. Example: "a, b;;a" gives "a", " b", "" and "a", which yield a then b.
  auto add = [&](std::string_view candidate) {
    std::size_t start = 0;
    // The <= bound lets the piece after the last separator be read. A trailing separator or an
    // empty candidate yields an empty piece that is dropped; start then passes the size and the
    // loop ends.
    while (start <= candidate.size()) {
      std::size_t end = candidate.find_first_of("\n\r,;", start);
      if (end == std::string_view::npos) end = candidate.size();
      const std::string_view piece = trim_unicode_space(candidate.substr(start, end - start));
      if (!piece.empty()) {
        bool seen = false;
        for (const auto& s : out) seen = seen || s == piece;
        if (!seen) out.emplace_back(piece);
      }
      start = end + 1;
    }
  };
  // Environment sources come first, so a built-in source repeated there keeps its earlier place.
  if (urls_env) add(*urls_env);
  if (url_env) add(*url_env);
  for (const auto& b : built_in) add(b);
  return out;
}

std::vector<std::string> built_in_manifest_sources() {
  // The third source uses the proxy base followed by the whole release URL as its path.
  const std::string release = std::string(VANTORIX_DIST_RELEASE_BASE) + "/" + VANTORIX_DIST_RELEASE_OWNER + "/" +
                              VANTORIX_DIST_RELEASE_REPO + "/releases/download/v2.1.15/manifest.json";
  return {
      std::string(VANTORIX_DIST_SERVER_BASE) + "/dist-v2.1.15/manifest.json",
      release,
      std::string(VANTORIX_DIST_PROXY_BASE) + "/" + release,
  };
}

std::vector<std::string> manifest_sources() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  return manifest_sources_from(env("VANTORIX_DIST_MANIFEST_URLS"), env("VANTORIX_DIST_MANIFEST_URL"),
                               built_in_manifest_sources());
}

std::filesystem::path manifest_cache_path(const std::filesystem::path& install_root) {
  return install_root / "VantorixFiles" / "data" / ".vantorix" / "dist-cache" / "manifest.json";
}

std::filesystem::path layer_download_dir(const std::filesystem::path& install_root) {
  // The cache file's parent is dist-cache, so archives and stage folders go into dist-cache/layers
  // beside manifest.json.
  return manifest_cache_path(install_root).parent_path() / "layers";
}

}  // namespace vantorix::dist
