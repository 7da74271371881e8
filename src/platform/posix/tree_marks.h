#pragma once
// Tree marks: the environment entry a marked child and everything it starts carry. Its value
// names the launcher that made it (its user, PID namespace, sweep scope, id and start time),
// what becomes of the tree's leftovers, and for a helper's tree the helper itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform::marks {

constexpr std::string_view kTreeMarkName = "VANTORIX_PROCESS_TREE";

// The part of a mark ("NAME=value") that names its tree. A helper's mark ends with the
// helper's own id, which the helper writes into it once started (see name_child_in_tree_mark).
std::string_view tree_part(std::string_view entry);
bool same_tree(std::string_view entry, std::string_view mark);

// The identity of this launcher that its marks carry, and against which marks are judged.
struct Self {
  std::string scope;              // the sweep scope
  unsigned long long pid_ns = 0;  // the inode of our PID namespace; 0: unknown
  std::string id;                 // "<id>:<start time>": names this process for good
  // Whether /proc shows our own PID namespace (a process that entered a new namespace
  // without mounting a /proc of its own sees another one's ids there).
  bool proc_is_ours = false;
  int proc_id = 0;  // our id as /proc shows it; 0: unknown
};

const Self& self();

// The fields of a mark's value: "<s|k|h>:<scope>:<uid>:<pid namespace>:<id>:<start time>:
// <count>:<random>", for `h` (a helper's) followed by ":<helper's id>:<helper's start time>".
struct Mark {
  char leftovers = '?';
  std::string_view scope;
  unsigned long long uid = 0, pid_ns = 0, pid = 0, start = 0;
  unsigned long long child = 0, child_start = 0;  // `h`: the helper
};

// Digits of the helper's id and start time in an `h` mark, written over zeros.
constexpr std::size_t kChildIdDigits = 10;
constexpr std::size_t kChildStartDigits = 20;

std::optional<Mark> parse_mark(std::string_view entry);

}  // namespace vantorix::platform::marks
