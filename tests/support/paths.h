#pragma once
#include <filesystem>

namespace vantorix::testing {

// The checkout's top folder and the build folder, fixed at configure time.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A fixture under tests/fixtures.
std::filesystem::path fixture(const std::filesystem::path& relative);
// The built launcher executable.
std::filesystem::path launcher_exe();

}  // namespace vantorix::testing
