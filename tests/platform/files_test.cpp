// Removing trees without following links, and files locked against other holders.
#include "platform/files.h"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "support/descriptor_limit.h"
#include "support/normal_user.h"
#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const testing::TempFolder temp_{"vantorix-files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Files, RemoveTreeTakesReadOnlyFoldersButNothingBehindALink) {
  const fs::path outside = dir_ / "outside";
  write(outside / "kept", "kept");
  fs::permissions(outside, fs::perms(0555));
  const fs::path tree = dir_ / "tree";
  write(tree / "ro/sub/file", "x");
  fs::create_directory_symlink(outside, tree / "ro/sub/out");
  fs::create_directory_symlink(outside, dir_ / "link");
  for (const char* folder : {"ro/sub", "ro", ""}) fs::permissions(tree / folder, fs::perms(0500));

  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(remove_tree(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read(outside / "kept"), "kept");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0555));
  EXPECT_TRUE(remove_tree(dir_ / "missing"));
}

// A normal user removes folders closed to everyone, also where no /proc is mounted (as in
// some sandboxes), and changes nothing behind a link.
TEST_F(Files, ANormalUserRemovesClosedFoldersWithoutProc) {
  const testing::TempFolder reachable("vantorix-files", testing::place_a_normal_user_reaches());
  const fs::path home = reachable.path() / "home";
  write(home / "outside/kept", "kept");
  fs::create_directories(home / "tree/closed/inner");
  write(home / "tree/closed/inner/file", "x");
  fs::create_directory_symlink(home / "outside", home / "tree/closed/out");
  const auto run = testing::run_as_normal_user(
      home,
      [&]() -> std::string {
        if (fs::exists("/proc/self")) return "/proc is still there";
        fs::permissions(home / "outside", fs::perms(0555));
        for (const char* folder : {"tree/closed/inner", "tree/closed", "tree"}) fs::permissions(home / folder, fs::perms(0));
        if (!remove_tree(home / "tree")) return "remove_tree failed";
        std::string failures;
        if (fs::exists(fs::symlink_status(home / "tree"))) failures += "the tree is left\n";
        if (read(home / "outside/kept") != "kept") failures += "a file behind the link went\n";
        if (fs::status(home / "outside").permissions() != fs::perms(0555)) failures += "the folder behind the link changed\n";
        return failures;
      },
      [] {
        const bool detached = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::umount2("/proc", MNT_DETACH) == 0;
        return detached ? std::string() : std::string("cannot detach /proc: ") + std::strerror(errno);
      });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.failure, "");
}

// A tree deeper than the descriptors the process may hold goes as a shallow one does.
TEST_F(Files, RemoveTreeTakesATreeDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 300;
  const fs::path tree = dir_ / "tree";
  fs::create_directory(tree);
  // Made through descriptors: the deepest path is longer than a path may be.
  int folder = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth && folder >= 0; ++i) {
    const int below = ::mkdirat(folder, "level", 0755) == 0 ? ::openat(folder, "level", O_RDONLY | O_DIRECTORY) : -1;
    if (i == kDepth / 2) ::close(::openat(folder, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(folder);
    folder = below;
  }
  ASSERT_GE(folder, 0);
  ::close(folder);

  bool removed = false;
  {
    const testing::DescriptorLimit fewer_descriptors_than_folders(64);
    removed = remove_tree(tree);
  }
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

TEST_F(Files, ALockedFileHasOneHolderAndGoesBeforeItsLockEnds) {
  const fs::path path = dir_ / "archive";
  auto first = LockedFile::take(path, LockedFile::Open::create, LockedFile::Wait::no);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first.value().waited());
  std::FILE* stream = first.value().rewrite();
  ASSERT_NE(stream, nullptr);
  std::fputs("first", stream);
  std::fclose(stream);

  const auto second = LockedFile::take(path, LockedFile::Open::existing, LockedFile::Wait::no);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "locked");

  // A wait with a limit ends at that limit while the holder holds on.
  const auto given_up = LockedFile::take(path, LockedFile::Open::existing, LockedFile::Wait::yes,
                                         LockedFile::Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "locked");

  // A waiter gets the file made after the holder removed its own, never the removed one.
  auto waiter = std::async(std::launch::async, [&] {
    auto taken = LockedFile::take(path, LockedFile::Open::create, LockedFile::Wait::yes,
                                  LockedFile::Clock::now() + std::chrono::minutes(2));
    return taken && taken.value().held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(first.value().remove());
  first = Result<LockedFile>::err("released");
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(read(path), "");

  // Never through a link, nor anything but a regular file.
  fs::create_symlink(path, dir_ / "link");
  EXPECT_FALSE(LockedFile::take(dir_ / "link", LockedFile::Open::existing, LockedFile::Wait::no));
  EXPECT_FALSE(LockedFile::take(dir_, LockedFile::Open::existing, LockedFile::Wait::no));
  EXPECT_FALSE(LockedFile::take(dir_ / "none", LockedFile::Open::existing, LockedFile::Wait::no));
}

}  // namespace
}  // namespace vantorix::platform
