#pragma once
// Child processes as the launcher needs them: started in a process group of their own with
// pipes for their output, read line by line with a deadline, waited for without giving up
// their id, and ended together with every descendant.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vantorix::platform {

using Clock = std::chrono::steady_clock;

// The running executable's path, as the system reports it.
Result<std::filesystem::path> current_executable();

// The id of the running process.
std::uint32_t current_process_id();

// Whether a process with this id exists now (also one of another user).
bool process_running(std::uint32_t pid);

// Work folders and files named after the process that made them ("stage-node-1234"):
// `owner` gives the id in a name, or none for a name that is not such an entry. Removes,
// with their content, the entries of `folder` whose owner has ended; entries of this
// process and of running processes stay. Failures are ignored.
void remove_leftovers_of_ended_processes(const std::filesystem::path& folder,
                                         const std::function<std::optional<std::uint32_t>(std::string_view)>& owner);
// The process id written as the decimal digits `digits` (and nothing else), if it is one.
std::optional<std::uint32_t> parse_process_id(std::string_view digits);

// The system's message for an error number.
std::string system_error_text(int error_number);

// The read end of a pipe from a child. Owns its descriptor.
class PipeReader {
 public:
  enum class Status { Line, End, Error, Timeout };

  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Longest line read_line hands out: a longer one comes in several pieces of at most this
  // many bytes, cut between characters.
  static constexpr std::size_t kMaxLineLength = 1 << 20;

  // Next line without its LF (a CR stays). The last line may end with the end of the
  // stream. Waits at most until `deadline` when one is given, also while data keeps
  // coming without a line feed (Timeout; what came stays buffered).
  Status read_line(std::string& line, std::optional<Clock::time_point> deadline = std::nullopt);
  // Reads whatever is available now (waiting at most until `deadline`), appending it to
  // `out`. Returns End at the end of the stream, Timeout when nothing came in time.
  Status read_some(std::string& out, std::optional<Clock::time_point> deadline = std::nullopt);
  // Reads whatever is available now (waiting at most until `deadline`) into the reader's
  // own buffer, from which read_line hands out lines later.
  Status fill(std::optional<Clock::time_point> deadline = std::nullopt) { return read_some(buffer_, deadline); }
  // Bytes read from the pipe but not handed out as a line yet.
  std::string& buffer() { return buffer_; }
  std::string take_buffered();
  // The error text of the last Error.
  const std::string& error() const { return error_; }
  bool at_end() const { return end_; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
  bool end_ = false;
  std::string error_;
};

// Waits until one of the readers has data (or its end) to read, or the deadline passes.
// Returns the indexes of the ready readers; empty on time-out.
std::vector<std::size_t> wait_readable(const std::vector<PipeReader*>& readers, Clock::time_point deadline);

struct ExitStatus {
  std::optional<int> code;  // none when the process ended by a signal
};

// A started child. The id stays reserved (the child is not reaped) until `release` or the
// destructor, so that a kill through this handle never reaches another process.
class ChildProcess {
 public:
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Waits without a time limit until the child has ended; it stays unreaped.
  ExitStatus wait();
  // Waits at most until `deadline`; none when the child still runs.
  std::optional<ExitStatus> wait_until(Clock::time_point deadline);
  // Ends the child's process tree: its process group and every descendant found through
  // the process table, with SIGKILL, and waits until they are gone.
  void kill_tree();

 private:
  std::optional<ExitStatus> poll_exit(bool block);
  void reap();

  int pid_;
  std::mutex mutex_;
  std::optional<ExitStatus> exit_;
  bool reaped_ = false;
};

struct SpawnOptions {
  std::filesystem::path program;  // a bare name is looked up through PATH
  std::vector<std::string> args;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // set on top of our own environment
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool own_process_group = false;
  bool stdin_null = false;  // standard input from /dev/null instead of ours
};

struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  std::unique_ptr<PipeReader> out;  // when piped
  std::unique_ptr<PipeReader> err;  // when piped
};

// Starts a child. Standard input (unless `stdin_null`) and the working folder are ours. Fails with the system's
// error text (also when the program cannot be executed).
Result<SpawnedChild> spawn(const SpawnOptions& options);

// Starts a program that nobody waits for (opening a path with the desktop's handler); it is
// reaped in the background. Fails with the system's error text.
Result<Unit> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Ids of every live descendant of `pid` (children, their children, ...), from the process
// table.
std::vector<int> descendants_of(int pid);
// True while a process with that id exists and has not ended.
bool process_alive(int pid);

}  // namespace vantorix::platform
