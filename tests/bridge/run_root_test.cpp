// The run root, export_log and open_path against a fake package folder.
#include "bridge/run_root.h"

#include <gtest/gtest.h>
#include <chrono>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/bridge_package.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Reads in binary mode so the bytes come back exactly as written, with no line-ending translation,
// which lets the tests compare log and record contents byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test points the executable path at a "vantorix" file inside a fresh temporary folder.
// TearDown clears both hooks so that later tests fall back to the real executable and opener.
class RunRoot : public ::testing::Test {
 protected:
  void SetUp() override { test_hooks::set_executable_path(dir_.path() / "vantorix"); }
  void TearDown() override {
    test_hooks::set_executable_path(std::nullopt);
    test_hooks::set_open_program(std::nullopt);
  }
  TempFolder dir_;
};

// The run root is worked out again on every call: it is the executable's folder until
// VantorixFiles exists, and that subfolder afterwards.
TEST_F(RunRoot, FollowsTheFilesFolderAtEachCall) {
  EXPECT_EQ(portable_base_path().value(), dir_.path());
  fs::create_directory(dir_.path() / "VantorixFiles");  // appears while the launcher runs
  EXPECT_EQ(portable_base_path().value(), dir_.path() / "VantorixFiles");
}

// Only the name counts for the run root, not the kind of entry. Creating data/logs under a plain
// file therefore fails, and the error carries the OS text and code.
TEST_F(RunRoot, AFileNamedLikeTheFolderIsTheRootAndLogsCannotGoThere) {
  std::ofstream(dir_.path() / "VantorixFiles") << "x";
  EXPECT_EQ(portable_base_path().value(), dir_.path() / "VantorixFiles");
  auto r = export_log("text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建日志目录失败: Not a directory (os error 20)");
}

// A bare file name has no parent folder, so there is no run root to report.
TEST_F(RunRoot, ExecutableWithoutFolder) {
  test_hooks::set_executable_path(fs::path("vantorix"));
  auto r = portable_base_path();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "executable directory not found");
}

// Two exports are likely to fall in the same second and so share a file name; the second write
// replaces the first, which is why each read-back equals its own content, the empty one included.
TEST_F(RunRoot, ExportLogWritesTheTextAsIs) {
  fs::create_directory(dir_.path() / "VantorixFiles");
  for (const std::string content : {std::string("第一行\nsecond line"), std::string()}) {
    auto r = export_log(content);
    ASSERT_TRUE(r) << r.error();
    const fs::path written = r.value();
    EXPECT_EQ(written.parent_path(), dir_.path() / "VantorixFiles" / "data" / "logs");
    EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex(R"(vantorix-log-[1-9][0-9]*\.txt)")));
    EXPECT_EQ(read_file(written), content);  // no BOM, no final line break; same second: replaced
  }
}

TEST_F(RunRoot, ExportLogFileThatCannotBeCreated) {
  // A folder in the place of this second's (and the next seconds') log file.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // No VantorixFiles folder exists, so logs go under dir_ itself. Blocking the names for this
  // second and the four after it keeps the test valid even if the clock ticks before export_log
  // picks its name.
  for (long long t = now; t < now + 5; ++t)
    fs::create_directories(dir_.path() / "data" / "logs" / ("vantorix-log-" + std::to_string(t) + ".txt"));
  auto r = export_log("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建日志文件失败: Is a directory (os error 21)");
}

TEST_F(RunRoot, OpenPathTexts) {
  const fs::path record = dir_.path() / "opened.txt";
  testing::ScopedEnv env("RECORD_ARGS_TO", record.string());
  test_hooks::set_open_program(testing::bridge_fixture("record_args.sh"));
  fs::create_directory(dir_.path() / "a folder");

  struct Case {
    std::string path;
    std::string error;  // empty: opened
  };
  // Blank text counts as empty. Surrounding whitespace and line breaks are trimmed before the
  // existence check, and the error shows the trimmed path.
  const Case cases[] = {
      {"", "路径为空"},
      {" \t\xE3\x80\x80 ", "路径为空"},
      {"  /no/such/place  ", "路径不存在: /no/such/place"},
      {"  " + (dir_.path() / "a folder").string() + "\n", ""},
  };
  for (const auto& c : cases) {
    auto r = open_path(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Not waited for: the opener gets the trimmed path as its one argument.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
    // The record holds exactly one argument, the trimmed path, followed by one line break.
    EXPECT_EQ(read_file(record), (dir_.path() / "a folder").string() + "\n");
  }

  // A relative path that looks like an option reaches the opener as a path.
  testing::expect_in_child_process([&]() -> std::string {
    // This runs in a child process because changing the working directory would affect the rest of
    // the test run. The relative name reaches the opener prefixed with "./", so it cannot be read
    // as an option.
    std::filesystem::current_path(dir_.path());
    std::ofstream("--version") << "";
    fs::remove(record);
    auto r = open_path("--version");
    if (!r) return r.error();
    if (!testing::eventually([&] { return fs::exists(record); })) return "the opener never ran";
    const std::string got = read_file(record);
    return got == "./--version\n" ? std::string() : "opener got " + got;
  });

  // An opener that does not exist makes the launch itself fail, and open_path reports the OS
  // error.
  test_hooks::set_open_program(dir_.path() / "no-opener");
  auto r = open_path(dir_.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开目录失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorix
