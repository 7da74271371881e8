/*
 * Builds and reads the environment marks that tie processes to a launcher's tree, and works out
 * once who this process is. A mark's value is colon-separated: kind, sweep scope, effective user,
 * PID namespace, launcher id and start, a count, random hex and, for kind h, two zero-filled
 * fields that the helper child fills with its own id and start time before exec. tree_part and
 * same_tree compare marks without those two fields, and parse_mark reads them back.
 * settle_inherited_environment runs at start-up and drops the scope and any inherited marks.
 */
#include "platform/posix/tree_marks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/proc_table.h"
#include "platform/posix/running_launchers.h"
#include "platform/process.h"

extern char** environ;

namespace vantorix::platform {
namespace marks {

using proc::parse_stat;
using proc::pid_namespace_of;
using proc::ProcEntry;
using proc::read_proc_file;

std::string_view tree_part(std::string_view entry) {
  const auto value = entry.find('=');
  // Only helper (h) marks are cut; any other entry, or one with nothing after '=', compares whole.
  if (value == std::string_view::npos || value + 1 >= entry.size() || entry[value + 1] != 'h') return entry;
  std::size_t colons = 0;
  for (std::size_t i = value + 1; i < entry.size(); ++i)
    if (entry[i] == ':' && ++colons == 8) return entry.substr(0, i);
  return entry;
}

bool same_tree(std::string_view entry, std::string_view mark) { return tree_part(entry) == tree_part(mark); }

const Self& self() {
  static const Self me = [] {
    Self s;
    if (const char* scope = std::getenv(kSweepScopeVariable)) {
      // Any character other than a letter, digit, '-' or '_' becomes '_', and at most 64 are kept,
      // so the scope can hold no ':' that would shift a mark's fields.
      for (const char* c = scope; *c && s.scope.size() < 64; ++c)
        s.scope += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' ? *c : '_';
    }
    s.pid_ns = pid_namespace_of("/proc/self");
    const int pid = ::getpid();
    char link[32] = {};
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    // /proc/self names our own id only when the mounted /proc belongs to our PID namespace;
    // proc_id keeps whatever id /proc shows either way.
    s.proc_is_ours = n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(pid);
    if (n > 0) s.proc_id = std::atoi(link);
    // /proc/self/stat is ours whatever ids /proc shows.
    ProcEntry entry;
    const auto stat = read_proc_file("/proc/self/stat", 64 * 1024);
    // The start time tells this launcher apart from a later process that gets the same pid; it is
    // 0 when the stat cannot be read.
    s.id = std::to_string(pid) + ":" + std::to_string(stat && parse_stat(*stat, pid, entry) ? entry.start : 0);
    return s;
  }();
  return me;
}

std::optional<Mark> parse_mark(std::string_view entry) {
  if (entry.size() <= kTreeMarkName.size() || entry.substr(0, kTreeMarkName.size()) != kTreeMarkName ||
      entry[kTreeMarkName.size()] != '=')
    return std::nullopt;
  std::string_view rest = entry.substr(kTreeMarkName.size() + 1);
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // A helper mark has ten fields and any other kind eight; the count and random fields stay
  // unparsed.
  if (fields.empty() || fields[0].size() != 1 || fields.size() != (fields[0][0] == 'h' ? 10u : 8u)) return std::nullopt;
  Mark m;
  m.leftovers = fields[0][0];
  m.scope = fields[1];
  unsigned long long* numbers[] = {&m.uid, &m.pid_ns, &m.pid, &m.start, &m.child, &m.child_start};
  const std::size_t indexes[] = {2, 3, 4, 5, 8, 9};
  // Indexes 8 and 9 exist only in helper marks; other kinds leave child and child_start at their
  // defaults.
  for (std::size_t i = 0; i < 6 && indexes[i] < fields.size(); ++i) {
    const auto digits = fields[indexes[i]];
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *numbers[i]);
    // An empty field, a non-digit, an overflow or trailing text rejects the whole mark.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return m;
}

}  // namespace marks

using namespace marks;

std::string new_tree_mark(Leftovers leftovers) {
  // Counts the marks this process makes, so two of them differ even when getrandom yields nothing.
  static std::atomic<unsigned> starts{0};
  unsigned char random[8] = {};
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the launcher and the count alone still tell our starts apart
    got += static_cast<std::size_t>(n);
  }
  char hex[2 * sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  const Self& me = self();
  const char* kind = leftovers == Leftovers::swept ? "s" : leftovers == Leftovers::while_running ? "h" : "k";
  std::string mark = std::string(kTreeMarkName) + "=" + kind + ":" + me.scope + ":" + std::to_string(::geteuid()) +
                     ":" + std::to_string(me.pid_ns) + ":" + me.id + ":" + std::to_string(++starts) + ":" + hex;
  // The placeholders have a fixed width, so the helper can fill them in place without changing the
  // entry's length.
  if (leftovers == Leftovers::while_running)
    mark += ":" + std::string(kChildIdDigits, '0') + ":" + std::string(kChildStartDigits, '0');
  return mark;
}

void name_child_in_tree_mark(char* entry) {
  // Only async-signal-safe calls: this runs in a child between fork and exec.
  std::size_t length = 0;
  while (entry[length]) ++length;
  constexpr std::size_t kTail = 1 + kChildIdDigits + 1 + kChildStartDigits;
  // Acts only on an entry that ends in ':', the id zeros, ':' and the start zeros.
  if (length < kTail) return;
  char* const id = entry + length - kTail + 1;
  char* const start = id + kChildIdDigits + 1;
  if (id[-1] != ':' || start[-1] != ':') return;
  for (const char* c = id; c < entry + length; ++c)
    if (*c != '0' && *c != ':') return;  // not a mark waiting for its helper's id
  // The start time: field 22 of /proc/self/stat, after the name in parentheses.
  char stat[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  do n = ::read(fd, stat, sizeof stat - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return;
  std::size_t at = static_cast<std::size_t>(n);
  while (at > 0 && stat[at - 1] != ')') --at;
  if (at == 0) return;
  // Field 3 follows the first space after ')', so twenty spaces lead to field 22.
  for (int spaces = 0; at < static_cast<std::size_t>(n) && spaces < 20; ++at)
    if (stat[at] == ' ') ++spaces;
  std::size_t digits = 0;
  while (at + digits < static_cast<std::size_t>(n) && stat[at + digits] >= '0' && stat[at + digits] <= '9') ++digits;
  // A start time wider than its field leaves the mark as it is.
  if (digits == 0 || digits > kChildStartDigits) return;
  // Written right-aligned over the zeros: the start time first, the id last, so that a mark
  // that names its helper names it whole.
  for (std::size_t i = 0; i < digits; ++i) start[kChildStartDigits - digits + i] = stat[at + i];
  unsigned long pid = static_cast<unsigned long>(::getpid());
  for (std::size_t i = kChildIdDigits; i > 0 && pid > 0; --i, pid /= 10) id[i - 1] = static_cast<char>('0' + pid % 10);
}

void settle_inherited_environment() {
  launchers::declare_this_launcher();
  // self() reads the scope variable, so it must run before that variable is removed.
  self();  // takes the sweep scope
  ::unsetenv(kSweepScopeVariable);
  const std::string prefix = std::string(kTreeMarkName) + "=";
  std::vector<char*> values;
  // The pointers are gathered first, because after unsetenv environ no longer lists these entries.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) values.push_back(*e + prefix.size());
  if (values.empty()) return;
  ::unsetenv(std::string(kTreeMarkName).c_str());
  // What the system shows of our environment is the block we were started with, read from
  // our memory: the value is blanked there too.
  for (char* value : values) std::memset(value, '0', std::strlen(value));
}

}  // namespace vantorix::platform
