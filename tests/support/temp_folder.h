#pragma once
// Fresh temporary folders for tests and benchmarks, each removed with everything in it when
// it goes.
#include <filesystem>
#include <string>

namespace vantorix::testing {

// A fresh folder `<parent>/<prefix>-XXXXXX` (mode 0700), removed with everything in it when
// it goes; folders in it that a test closed to their owner are opened first. A forked child
// that goes through its destructors leaves its parent's folders alone.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vantorix-test",
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int maker_;  // the process that made it
};

// Removes every folder that this process made and still holds. For a child process that ends
// without running its destructors (a death test's child, which runs the test from its start
// and makes folders of its own).
void remove_temp_folders_of_this_process();

// Points TMPDIR at a fresh folder of this process's own, removed when the process ends, once
// per process: what the programs under test keep in the temporary folder for themselves (the
// bridge's Python cache) goes with the run, and so does anything a child that inherits it and
// ends without its destructors left there. Test and benchmark programs call it at their start.
void use_a_temporary_folder_of_this_process();

}  // namespace vantorix::testing
