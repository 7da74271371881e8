#pragma once
// Starts and supervises the helper processes of the shell plug-in (POSIX).
// Every child runs in a session (and process group) of its own with a mark in its
// environment that its descendants inherit, is started from one long-lived launcher thread
// (so that it is stopped when the launcher dies, and the next start's sweep ends it with
// every descendant) and is ended with every descendant, however it detached, when it is
// killed and when the runner is destroyed while it runs. What a child started and left
// running when it ended on its own is the user's (a terminal it opened) and stays.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vantorix::shell {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ProcessSpec {
  std::string program;             // looked up on the child's own search path unless it holds a "/"
  std::vector<std::string> args;   // without the program name
  std::optional<std::string> cwd;  // the launcher's working folder when absent
  EnvList env;                     // set on top of the launcher's environment
  std::string encoding;            // of the child's output; empty or "utf-8": UTF-8
  // Asked while a spawned child runs: once it answers false, the child is ended with all its
  // descendants, as by kill. None: the child runs until it ends or is killed.
  std::function<bool()> keep_going;
};

struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
};

struct ExecuteOutput {
  Termination status;
  std::string stdout_text;
  std::string stderr_text;
};

// What a spawned child reports, in order: output lines (each with its line feed, the last
// one possibly without; a line longer than 64 KiB comes in pieces of at most that size),
// then one termination record.
struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Terminated, Error } kind;
  std::string text;          // Stdout, Stderr: one decoded line; Error: the error text
  Termination termination;   // Terminated
};

// The program's path as the child would find it: `program` itself when it holds a "/",
// else the first executable file named `program` in the folders of `search_path`
// (relative folders resolve against `cwd`). nullopt when there is none.
std::optional<std::string> find_program(const std::string& program, const std::string& search_path,
                                        const std::string& cwd);

// Decodes a piece of output in the given encoding to UTF-8 (invalid sequences replaced).
std::string decode_output(const std::string& bytes, const std::string& encoding);

class ProcessRunner {
 public:
  // `grace`: how long output is still read after a child has ended (a program the helper
  // started may keep the pipes open for good).
  explicit ProcessRunner(std::chrono::milliseconds grace = std::chrono::milliseconds(300));
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Runs the program to its end and answers its output (the newest megabyte of each stream).
  // Blocks the calling thread.
  Result<ExecuteOutput> execute(const ProcessSpec& spec);
  // Starts the program and answers its process id; `on_event` then receives its output and
  // its termination on a reader thread of its own.
  Result<std::uint32_t> spawn(const ProcessSpec& spec, std::function<void(ProcessEvent)> on_event);
  // Ends a live child started by spawn, with all its descendants. Fails also when the kill
  // could not examine every process (what the child started may still run): what carries
  // the child's mark is then looked for again by every later kill and by kill_all, until a
  // look examines every process.
  Result<Unit> kill(std::uint32_t pid);
  // How many such marks are looked for at once: past it, the oldest is given up, with a line
  // on standard error.
  static constexpr std::size_t kMaxMarksLookedFor = 32;
  // Ends every live child with all its descendants, and looks again for what earlier kills
  // could not examine. Fails with the launcher's log line (with its line feed) when some
  // process could not be examined.
  Result<Unit> kill_all();

 private:
  struct Child;
  struct StartRequest;
  struct Shared;
  Result<std::shared_ptr<Child>> start(const ProcessSpec& spec, bool killable);
  static void launcher_loop(const std::shared_ptr<Shared>& shared);
  static void retire(Shared& shared, const std::shared_ptr<Child>& child);
  // Both answer how many processes could not be examined.
  static std::size_t end_tree(Shared& shared, Child& child);
  static std::size_t look_again(Shared& shared, const std::vector<std::string>& marks);
  static std::vector<std::string> unfinished_marks(Shared& shared);
  static void look_for_later(Shared& shared, const std::string& mark);

  std::shared_ptr<Shared> shared_;
  std::thread launcher_;
};

}  // namespace vantorix::shell
