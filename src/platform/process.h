#pragma once
// Child processes as the launcher needs them: started in a process group of their own with
// pipes for their output, read line by line with a deadline, waited for without giving up
// their id, and ended together with every descendant, however it detached.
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
// with their content (read-only folders too), the entries of `folder` whose owner has ended;
// entries of this process and of running processes stay. Failures are ignored.
void remove_leftovers_of_ended_processes(const std::filesystem::path& folder,
                                         const std::function<std::optional<std::uint32_t>(std::string_view)>& owner);
// The process id written as the decimal digits `digits` (and nothing else), if it is one.
std::optional<std::uint32_t> parse_process_id(std::string_view digits);

// The system's message for an error number (errno on POSIX, a Win32 error code on Windows).
std::string system_error_text(int error_number);

// The system's handle of a pipe end: a descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using NativePipe = void*;
inline NativePipe const kNoPipe = nullptr;
#else
using NativePipe = int;
inline constexpr NativePipe kNoPipe = -1;
#endif

// The read end of a pipe from a child. Owns its handle.
class PipeReader {
 public:
  enum class Status { Line, End, Error, Timeout };

  explicit PipeReader(NativePipe pipe) : pipe_(pipe) {}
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
  bool is_open() const { return pipe_ != kNoPipe; }
  NativePipe native() const { return pipe_; }
  void close();

 private:
  NativePipe pipe_ = kNoPipe;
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

// What a tree kill could not look at: processes it found no verdict on because their
// environment could not be read in time (a read held up in the kernel, or not reached before
// the kill's bound) and that still ran when it returned. Any of them may carry the mark, so
// a kill that left one is not known to have ended the whole tree.
struct TreeKill {
  std::size_t unexamined = 0;
  bool whole() const { return unexamined == 0; }
};
// "3 processes could not be examined (…)": how a tree kill that was not whole is told.
std::string unexamined_text(std::size_t count);
// The launcher's log line (with its line feed) for a tree kill of its exit that was not
// whole: "ending <ended>: <unexamined_text>: what <starter> started may still run".
std::string unexamined_at_exit_text(std::string_view ended, std::string_view starter, std::size_t count);

// A started child. The id stays reserved (the child is not reaped, or on Windows its process
// handle stays open) until the destructor, so that a kill through this handle never reaches
// another process.
class ChildProcess {
 public:
  // `tree_mark`: the "NAME=value" environment entry the child was started with so that
  // every descendant carries it (empty: none; see SpawnOptions::mark_descendants).
  explicit ChildProcess(int pid, std::string tree_mark = {}) : pid_(pid), tree_mark_(std::move(tree_mark)) {}
  // Windows: the process handle from its creation and the job that holds the child and its
  // descendants (none unless `mark_descendants`), owned from here on.
  ChildProcess(int pid, void* process_handle, void* job) : pid_(pid), handle_(process_handle), job_(job) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Waits without a time limit until the child has ended; it stays unreaped.
  ExitStatus wait();
  // Waits at most until `deadline`; none when the child still runs.
  std::optional<ExitStatus> wait_until(Clock::time_point deadline);
  // Ends the child's process tree: its process group, every descendant found through the
  // process table and, for a marked child, every process that carries its mark (with the
  // descendants of those), with SIGKILL, and waits until they are gone. Nothing without
  // one of these ties to the child is touched, nor a running launcher with what it spares
  // (see end_trees_of_ended_launchers).
  // On Windows: "taskkill /F /T" first; then, for a marked child, its job is ended; for
  // another one that still runs, it and its descendants are ended here. The waits there
  // are bounded. Answers what it could not examine (nothing on Windows).
  TreeKill kill_tree();
  const std::string& tree_mark() const { return tree_mark_; }

 private:
  std::optional<ExitStatus> poll_exit(bool block);
  void reap();

  int pid_;
  std::string tree_mark_;
  void* handle_ = nullptr;
  void* job_ = nullptr;
  std::mutex mutex_;
  std::optional<ExitStatus> exit_;
  bool reaped_ = false;
};

// What becomes of a marked tree's processes that are still there once the launcher that
// started it is gone: `swept` ones are ended by the next launcher of the same user, PID
// namespace and sweep scope (a bridge's services); `kept` ones are the user's and no sweep
// ends them; `while_running` ones (a helper's) are ended by that sweep only while the marked
// child itself still runs (it had not ended when its launcher did), and are the user's once
// it ended on its own (what a helper opened for the user). For `while_running`, the child
// names itself in its mark (name_child_in_tree_mark); until it does, the mark counts as kept.
enum class Leftovers { swept, kept, while_running };

struct SpawnOptions {
  std::filesystem::path program;  // a bare name is looked up through PATH
  std::vector<std::string> args;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // set on top of our own environment
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool own_process_group = false;
  bool stdin_null = false;  // standard input from /dev/null instead of ours
  // Gives the child an environment variable with a value unique to this start, which its
  // descendants inherit: kill_tree then also finds those that left the process group and
  // lost their parent (a service that forked twice and started a session of its own).
  //
  // For the Windows layer: the same contract belongs to a job object. The child is created
  // suspended, assigned to a new job (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, without
  // JOB_OBJECT_LIMIT_BREAKAWAY_OK, so that no descendant can leave it) and then resumed;
  // kill_tree is TerminateJobObject followed by a wait until the job's active process count
  // is 0. The job holds only the child's descendants, never the web view's processes.
  bool mark_descendants = false;
  // What becomes of the marked tree's processes that outlive this launcher.
  Leftovers leftovers = Leftovers::kept;
  // Linux: the child is forked from a thread that lives as long as the launcher and gets
  // the parent-death signal SIGKILL, so that it ends when the launcher dies without its
  // shutdown (killed, crashed). What a marked child with `swept` leftovers detached is
  // ended by the next launcher's end_trees_of_ended_launchers. Windows: the job of a marked
  // child does both.
  bool end_with_launcher = false;
};

struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  std::unique_ptr<PipeReader> out;  // when piped
  std::unique_ptr<PipeReader> err;  // when piped
};

// Starts a child. Standard input (unless `stdin_null`) and the working folder are ours. Fails with the system's
// error text (also when the program cannot be executed).
Result<SpawnedChild> spawn(const SpawnOptions& options);

// Whether a started program may show its window. Windows only: `hidden` starts it with
// CREATE_NO_WINDOW, `normal` with no creation flags.
enum class ChildWindow { hidden, normal };

// Starts a program that nobody waits for (opening a path with the desktop's handler, the
// update installer); it is reaped in the background. Fails with the system's error text.
Result<Unit> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildWindow window = ChildWindow::hidden);

// A new "NAME=value" environment entry that marks one start and everything it starts: the
// value names this launcher (its user, PID namespace, sweep scope, id and start time), says
// what becomes of the leftovers and is unique to the start.
std::string new_tree_mark(Leftovers leftovers);
// Writes the calling process's id and start time into its `while_running` mark `entry` (an
// entry of the environment it is about to run a program with). For a child between fork and
// exec: only async-signal-safe calls. Another entry is left as it is.
void name_child_in_tree_mark(char* entry);
// The environment variable whose value scopes the sweep: a launcher's sweep ends only what
// launchers of the same scope left (empty or absent: the default scope). A test harness
// gives each test program its own, so that test runs never end each other's processes.
inline constexpr const char* kSweepScopeVariable = "VANTORIX_SWEEP_SCOPE";
// Takes what the launcher inherited for itself alone. The sweep scope is read and dropped
// from the environment, so that nothing the launcher starts (and no launcher started from
// that) runs in it. A tree mark inherited from the program that started the launcher (a
// terminal a helper opened) is dropped from its environment and from what the system shows
// of it, so that nothing the launcher starts carries the mark and no sweep or tree kill
// takes the launcher for part of that tree. It also makes this process known as a running
// launcher for as long as it runs, whatever PID namespace it runs in and whatever
// environment it was started with, so that no tree kill or sweep of another launcher ends
// it, by a mark that no other user can keep it from setting or take away; where it cannot
// set the mark, it says so once on standard error. The launcher calls it first, before any
// thread runs.
void settle_inherited_environment();
// Ends the process tree of our own unreaped child `root` as ChildProcess::kill_tree does:
// its process group, its descendants and the processes that carry `mark` (none when
// empty), with their descendants. With a mark, a process that carries another mark or one
// it dropped (a launcher started from the tree) is no part of the tree, nor what it started.
// Besides `root`, only processes of this user are ended: another user's process is no part
// of the tree, nor what lies below it. Running launchers are spared as
// end_trees_of_ended_launchers says.
// Where /proc shows another PID namespace's ids than ours (a namespace entered without a
// /proc of its own), nothing read there can be tied to a process our ids reach: only `root`
// and its process group are ended then, by our own ids. What left the group is not found,
// and a running launcher inside the group cannot be told and is not spared.
TreeKill kill_process_tree(int root, const std::string& mark);
// Ends every process that carries one of `marks`, with its descendants, as kill_process_tree
// does for a tree whose first process is gone: for looking again after a kill that was not
// whole. Nothing is looked at for no marks, nor where /proc shows another PID namespace's ids.
TreeKill end_marked_processes(const std::vector<std::string>& marks);
// Ends every process that carries a `swept` mark of a launcher that is gone (killed,
// crashed), with its descendants: what an earlier launcher's bridge left running. Only a
// mark made in this launcher's PID namespace, by its user and in its sweep scope is judged,
// and only on a process of this user in this namespace. Processes of launchers that still
// run, `kept` and unmarked ones, this process, its ancestors and its descendants are not
// touched, nor what lies below a process that carries another mark or one it dropped, nor
// another user's process below a marked one, with what lies below it.
// Every running launcher (see settle_inherited_environment) is spared, whatever its PID
// namespace and environment, with what lies below it and what its end would follow: the
// processes above it in another PID namespace and the one that made that namespace. While
// the running launchers cannot be told, the sweep ends nothing.
void end_trees_of_ended_launchers();

// Ids of every live descendant of `pid` (children, their children, ...), from the process
// table.
std::vector<int> descendants_of(int pid);
// Ids of every live process that carries the environment entry `mark` ("NAME=value") and
// whose environment we may read.
std::vector<int> processes_marked(const std::string& mark);
// True while a process with that id exists and has not ended.
bool process_alive(int pid);

// Threads that read other processes' environments to find marks: at most this many at work,
// beside one for each process whose read is held up (stuck in the kernel).
inline constexpr std::size_t kEnvironReaders = 16;

namespace test_hooks {
// Where the environment of a process is read (its /proc file unless changed; an empty
// function restores that), so that a test can stand in a file whose reading never ends.
void set_environ_path(std::function<std::string(int pid)> path);
// How many environment reads are under way now, held-up ones among them.
std::size_t environ_reads_under_way();
}  // namespace test_hooks

}  // namespace vantorix::platform
