/*
 * Makes unique temporary folders and removes them with everything in them. A process-wide list
 * records each live folder with the pid that made it: the constructor adds an entry, the
 * destructor takes its own entry out before removing the folder, and
 * remove_temp_folders_of_this_process walks the list for processes that end without destructors.
 */
#include "support/temp_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantorix::testing {

namespace fs = std::filesystem;

namespace {

// The live folders with the process that made them: a forked child holds its parent's too,
// and must leave those alone.
struct Made {
  std::mutex mutex;
  std::vector<std::pair<fs::path, pid_t>> folders;
};
Made& made() {
  // Never deleted, so the list still exists whichever static folder is destroyed last at exit.
  static Made* all = new Made;  // used by destructors of static folders too
  return *all;
}

void remove_folder(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Owner permissions are added to each directory before the iterator steps into it, so a folder
    // closed to its owner can still be listed and then emptied by remove_all.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix, const fs::path& parent) : maker_(::getpid()) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp fills the six X characters in place and makes the folder with mode 0700; `pattern`
  // then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder in " + parent.string());
  path_ = pattern;
  std::lock_guard lock(made().mutex);
  made().folders.emplace_back(path_, maker_);
}

TempFolder::~TempFolder() {
  // A forked child that runs this destructor leaves the folder and its list entry alone.
  if (::getpid() != maker_) return;
  {
    std::lock_guard lock(made().mutex);
    auto& folders = made().folders;
    folders.erase(std::remove_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == path_; }),
                  folders.end());
  }
  remove_folder(path_);
}

void remove_temp_folders_of_this_process() {
  std::lock_guard lock(made().mutex);
  // Entries are not erased here, and the lock is held while each folder is removed.
  for (const auto& [path, maker] : made().folders)
    if (maker == ::getpid()) remove_folder(path);
}

void use_a_temporary_folder_of_this_process() {
  static const TempFolder folder("vantorix-run");
  ::setenv("TMPDIR", folder.path().c_str(), 1);
}

}  // namespace vantorix::testing
