#pragma once
// A throw-away package folder with a bridge script, and the launcher pointed at it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

std::filesystem::path dev_bridge_script();
// An interpreter that starts fast (VANTORIX_TEST_PYTHON, else /usr/bin/python3); none when
// neither exists.
std::optional<std::filesystem::path> fast_python();
std::filesystem::path bridge_fixture(const std::string& name);

// Lays out <tmp>/python/bridge.py (a link to `script`), makes the launcher believe its
// executable is <tmp>/vantorix and gives the development bridge its switches. On
// destruction the bridge's tree is ended and the launcher's view restored.
class BridgePackage {
 public:
  explicit BridgePackage(std::string mode = "", std::filesystem::path script = dev_bridge_script());
  ~BridgePackage();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path script() const { return root() / "python" / "bridge.py"; }
  // The interpreter a start uses: python/python3 (a link to a fast interpreter) when one
  // is known, else the bare name.
  std::string python() const;
  const std::string& token() const { return token_; }

 private:
  TempFolder dir_;
  std::string token_;
};

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `condition` until it holds or `limit` passes. The limit is reached only by a failing
// test: a sanitizer tier on two busy cores takes seconds to start a Python bridge.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The recorded bridge process id (none when none is recorded).
std::optional<std::uint32_t> recorded_bridge_pid();

// An application handle that records what the launcher asks of it.
class RecordingApp : public shell::AppHandle {
 public:
  void emit(const std::string& event, const shell::Json& payload) override;
  void exit(int code) override;
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  std::vector<std::pair<std::string, shell::Json>> events_;
};

// Runs `check` in a child process of the test (for state that can never be undone, such as
// a broken lock); `check` answers an empty text on success or what went wrong.
void expect_in_child_process(const std::function<std::string()>& check);

}  // namespace vantorix::testing
