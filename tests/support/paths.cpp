/*
 * Resolves test paths from the source and build folders compiled in as macros; VANTORIX_TEST_EXE,
 * when set and non-empty, overrides the launcher path.
 */
#include "support/paths.h"

#include <cstdlib>

namespace vantorix::testing {

std::filesystem::path source_dir() { return VANTORIX_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VANTORIX_BINARY_DIR; }
std::filesystem::path fixture(const std::filesystem::path& relative) {
  return source_dir() / "tests" / "fixtures" / relative;
}
std::filesystem::path launcher_exe() {
  if (const char* exe = std::getenv("VANTORIX_TEST_EXE"); exe && *exe) return exe;
  return binary_dir() / "src" / "vantorix";
}

}  // namespace vantorix::testing
