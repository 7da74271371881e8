#include "bridge/bridge_process.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/bridge_handshake.h"
#include "bridge/run_root.h"
#include "common/unicode_trim.h"
#include "platform/files.h"
#include "platform/loopback.h"
#include "platform/process.h"

namespace vantorix {

namespace fs = std::filesystem;
using platform::Clock;
using platform::PipeReader;

namespace {

std::atomic<std::int64_t> g_handshake_limit_ms{30000};

// Error output kept while the handshake waits: the latest bytes, bounded.
constexpr std::size_t kGatheredErrorLimit = 1 << 20;

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string already_started(std::uint16_t port) { return "Bridge already started on port " + std::to_string(port); }

Result<std::string> fail_recorded(std::string message) {
  record_bridge_error(message);
  return Result<std::string>::err(std::move(message));
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads the bridge's standard output line by line while draining its standard error into
// that reader's own buffer, so that a bridge that writes much error output before its
// handshake cannot block on a full pipe.
class Handshake {
 public:
  enum class Step { Line, End, Error, Timeout };

  Handshake(PipeReader& out, PipeReader& err, Clock::time_point deadline) : out_(out), err_(err), deadline_(deadline) {}

  Step next_line(std::string& line) {
    // Checked before every line: a bridge that prints without end is held to the limit too.
    if (Clock::now() >= deadline_) return Step::Timeout;
    for (;;) {
      switch (out_.read_line(line, Clock::now())) {
        case PipeReader::Status::Line:
          if (!is_valid_utf8(line)) {
            error_ = kInvalidUtf8;
            return Step::Error;
          }
          return Step::Line;
        case PipeReader::Status::End: return Step::End;
        case PipeReader::Status::Error: error_ = out_.error(); return Step::Error;
        case PipeReader::Status::Timeout: break;
      }
      if (Clock::now() >= deadline_) return Step::Timeout;
      const auto ready = platform::wait_readable({&out_, &err_}, deadline_);
      for (std::size_t i : ready)
        if (i == 1) drain_error_once(Clock::now());
    }
  }

  // Reads the error output to its end, at most until `deadline`; false on time-out.
  bool drain_error_to_end(Clock::time_point deadline) {
    while (!err_.at_end() && err_.is_open()) {
      if (!drain_error_once(deadline)) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // False on time-out. A reading error ends the error output: what was read is kept.
  bool drain_error_once(Clock::time_point deadline) {
    const auto s = err_.fill(deadline);
    if (s == PipeReader::Status::Timeout) return false;
    if (s == PipeReader::Status::Error) err_.close();
    auto& kept = err_.buffer();
    if (kept.size() > kGatheredErrorLimit) {
      // Drop whole lines only: a cut inside a character would end the relay at its line.
      std::size_t cut = kept.size() - kGatheredErrorLimit;
      if (kept[cut - 1] != '\n') {
        const auto nl = kept.find('\n', cut);
        cut = nl == std::string::npos ? kept.size() : nl + 1;
      }
      kept.erase(0, cut);
    }
    return true;
  }

  PipeReader& out_;
  PipeReader& err_;
  Clock::time_point deadline_;
  std::string error_;
};

// Keeps reading a pipe to its end and throws the bytes away: a bridge (or a service it
// started) that writes to a closed pipe would die of it.
void drain_to_end(PipeReader& pipe) {
  pipe.take_buffered();
  for (std::string sink; pipe.read_some(sink) == PipeReader::Status::Line;) sink.clear();
}

void discard_until_end(std::unique_ptr<PipeReader> pipe) {
  if (!pipe) return;
  std::thread([pipe = std::move(pipe)] { drain_to_end(*pipe); }).detach();
}

void bridge_stderr_reader(std::unique_ptr<PipeReader> err, std::shared_ptr<platform::ChildProcess> child,
                          std::uint32_t pid) {
  std::string line;
  while (err->read_line(line) == PipeReader::Status::Line) {
    if (!is_valid_utf8(line)) break;
    const std::string trimmed(trim_unicode_whitespace(line));
    const std::string relayed = "[bridge stderr] " + trimmed + "\n";
    std::fwrite(relayed.data(), 1, relayed.size(), stderr);
    std::fflush(stderr);
    record_bridge_error(trimmed);
  }
  // After a line that is not UTF-8 nothing more is relayed, but the pipe is still read to
  // its end: a bridge whose error output is closed dies of its next write.
  drain_to_end(*err);
  err->close();
  (void)child->wait();
  // What the bridge left running (a service it detached) does not outlive it.
  child->kill_tree();
  clear_bridge_state(pid);
  // The handle goes with this thread; the child's id is given back only now.
}

// Script candidates in the package folder; the executable's folder serves as the shell's
// resource folder here.
std::optional<fs::path> find_bridge_script() {
  if (auto dir = launcher_executable_dir()) {
    for (const char* rel : {"python/bridge.py", "_up_/python/bridge.py", "VantorixFiles/_up_/python/bridge.py"}) {
      fs::path candidate = dir.value() / rel;
      if (entry_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

enum class Recorded { None, Running, Ended, Closed };

// What the record holds when a start begins.
Recorded recorded_bridge() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    auto guard = bridge_state().process.lock();
    if (guard->starts_closed) return Recorded::Closed;
    if (guard.broken() || !guard->process_id || !guard->child) return Recorded::None;
    child = guard->child;
  }
  return child->wait_until(Clock::now()) ? Recorded::Ended : Recorded::Running;
}

void wait_for_port(std::uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (platform::loopback_port_accepts(port, std::chrono::milliseconds(200))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace test_hooks {
void set_handshake_limit(std::chrono::milliseconds limit) { g_handshake_limit_ms.store(limit.count()); }
void reopen_bridge_starts() {
  auto guard = bridge_state().process.lock();
  guard->starts_closed = false;
}
}  // namespace test_hooks

fs::path find_bridge_python(const fs::path& script) {
  const fs::path dir = script.parent_path();
  if (dir.empty()) return "python3";
  for (const char* name : {"python3", "python"})
    if (entry_exists(dir / name)) return dir / name;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    const fs::path runtime = dir.parent_path() / "python-runtime";
    for (const char* name : {"bin/python3", "bin/python"})
      if (entry_exists(runtime / name)) return runtime / name;
  }
  return "python3";
}

Result<std::string> spawn_bridge(const fs::path& script) {
  using R = Result<std::string>;
  auto& state = bridge_state();
  if (!entry_exists(script)) return fail_recorded("bridge.py 未找到: " + display_path(script));
  const fs::path python = find_bridge_python(script);

  platform::SpawnOptions options;
  options.program = python;
  options.args = {script.string()};
  options.env = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  // Python runs the byte-code it finds in its cache, so the cache lies where only this user
  // writes. Without such a folder Python keeps its cache beside the sources, as it does
  // unless told otherwise.
  if (const auto own = platform::private_temp_dir()) {
    const fs::path pycache = own.value() / "vantorix-pycache";
    std::error_code ec;
    fs::create_directories(pycache, ec);  // a failure is of no concern: Python then writes no cache
    options.env.emplace_back("PYTHONPYCACHEPREFIX", pycache.string());
  }
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.own_process_group = true;
  options.mark_descendants = true;
  options.leftovers = platform::Leftovers::swept;
  options.end_with_launcher = true;
  auto spawned = platform::spawn(options);
  if (!spawned)
    return fail_recorded("启动 Python bridge 失败: python=" + display_path(python) + " bridge=" + display_path(script) +
                         " error=" + spawned.error());
  auto child = spawned.value().process;
  auto out = std::move(spawned.value().out);
  auto err = std::move(spawned.value().err);
  const std::uint32_t pid = child->pid();
  {
    auto guard = state.process.lock();
    if (guard->starts_closed) {
      // The shutdown began while this start spawned: it would never see this child.
      child->kill_tree();
      return R::err(bridge_starts_closed_text());
    }
    if (!guard.broken()) {
      guard->process_id = pid;
      guard->child = child;
    }
  }
  // A start that fails after this point leaves nothing behind: the child's tree is ended
  // and the record cleared before the failure is answered.
  const auto fail_and_end = [&](std::string message) {
    child->kill_tree();
    auto failure = fail_recorded(std::move(message));
    clear_bridge_state(pid);
    return failure;
  };

  const auto deadline = Clock::now() + std::chrono::milliseconds(g_handshake_limit_ms.load());
  Handshake handshake(*out, *err, deadline);
  std::string line;

  // Port phase. The port is published only after the token phase, so that no relay goes
  // out to this bridge without the token it gives.
  std::uint16_t announced = 0;
  for (;;) {
    const auto step = handshake.next_line(line);
    if (step == Handshake::Step::Error) return fail_and_end("读取 bridge 输出失败: " + handshake.error());
    if (step == Handshake::Step::End || step == Handshake::Step::Timeout) {
      // No port line: gather the error output, see the child end and forget it.
      if (step == Handshake::Step::Timeout || !handshake.drain_error_to_end(deadline)) child->kill_tree();
      handshake.drain_error_to_end(Clock::now() + std::chrono::seconds(2));
      err->close();
      auto exit = child->wait_until(deadline);
      if (!exit) {
        child->kill_tree();
        exit = child->wait_until(Clock::now() + std::chrono::seconds(10));
      }
      const std::string gathered = err->take_buffered();
      const std::string error_text = is_valid_utf8(gathered) ? std::string(trim_unicode_whitespace(gathered)) : "";
      const std::string exit_part =
          exit && exit->code ? "Some(" + std::to_string(static_cast<std::int32_t>(*exit->code)) + ")" : "None";
      return fail_and_end("无法获取 bridge 端口。python=" + display_path(python) + " bridge=" + display_path(script) +
                          " exit=" + exit_part + " stderr=" + error_text);
    }
    if (auto port = parse_port_line(trim_unicode_whitespace(line))) {
      announced = *port;
      break;
    }
  }

  // Token phase. Output ending (or staying silent past the handshake limit) before a token
  // line leaves the token unwritten.
  for (;;) {
    const auto step = handshake.next_line(line);
    if (step == Handshake::Step::Error) return fail_and_end("读取 bridge token 失败: " + handshake.error());
    if (step != Handshake::Step::Line) break;
    if (auto token = parse_token_line(trim_unicode_whitespace(line))) {
      auto guard = state.token.lock();
      if (!guard.broken()) *guard = std::move(*token);
      break;
    }
  }

  discard_until_end(std::move(out));

  state.port.store(announced);
  if (announced != 0) wait_for_port(announced);

  // The reader owns the error pipe (with what the handshake gathered) and a handle of the
  // child. A thread that cannot be created leaves this start by an exception.
  std::thread(bridge_stderr_reader, std::move(err), child, pid).detach();

  return R::ok("Bridge started on port " + std::to_string(state.port.load()));
}

namespace {

// The start under way, if any: calls that find no port while it runs wait for it and share
// its outcome instead of each starting a bridge of its own after it.
struct StartUnderWay {
  std::mutex mutex;
  std::shared_future<Result<std::string>> outcome;  // not valid while no start runs
};

StartUnderWay& start_under_way() {
  static auto* const under_way = new StartUnderWay;  // used by detached tasks up to the exit
  return *under_way;
}

// One start with the start lock held.
Result<std::string> start_exclusive() {
  using R = Result<std::string>;
  auto& state = bridge_state();
  auto guard = bridge_start_lock().lock();
  if (guard.broken()) return R::err("Bridge 启动锁已损坏");
  if (const auto port = state.port.load(); port != 0) return R::ok(already_started(port));
  switch (recorded_bridge()) {
    case Recorded::Closed: return R::err(bridge_starts_closed_text());
    // A bridge that announced port 0 still runs: a second one must not take its record.
    case Recorded::Running: return R::ok(already_started(state.port.load()));
    // Its end not yet noticed by its reader: what is left of its tree goes first.
    case Recorded::Ended: kill_bridge_tree(); break;
    case Recorded::None: break;
  }

  fs::path script;
  if (auto found = find_bridge_script()) {
    script = *found;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return R::err("获取当前目录失败: " + platform::system_error_text(ec.value()));
    script = cwd / "python" / "bridge.py";
  }
  // What an earlier launcher that is gone left running (its bridge's services among them)
  // goes before this launcher's first bridge.
  static std::once_flag swept;
  std::call_once(swept, platform::end_trees_of_ended_launchers);
  return spawn_bridge(script);
}

}  // namespace

Result<std::string> ensure_bridge_started() {
  using R = Result<std::string>;
  auto& state = bridge_state();
  if (const auto port = state.port.load(); port != 0) return R::ok(already_started(port));

  auto& under_way = start_under_way();
  std::promise<R> mine;
  std::shared_future<R> theirs;
  {
    std::lock_guard lock(under_way.mutex);
    theirs = under_way.outcome;
    if (!theirs.valid()) under_way.outcome = mine.get_future().share();
  }
  if (theirs.valid()) {
    try {
      const R& outcome = theirs.get();
      if (!outcome) return outcome;
      return R::ok(already_started(state.port.load()));
    } catch (...) {
      // That start ended by a fault: this call sees for itself (the start lock is broken now).
      return start_exclusive();
    }
  }
  const auto finish = [&under_way] {
    std::lock_guard lock(under_way.mutex);
    under_way.outcome = {};
  };
  R answer = R::err("");
  try {
    answer = start_exclusive();
  } catch (...) {
    finish();
    mine.set_exception(std::current_exception());
    throw;
  }
  finish();
  mine.set_value(answer);
  return answer;
}

Result<std::string> start_bridge() { return ensure_bridge_started(); }

void close_bridge_starts() {
  auto guard = bridge_state().process.lock();
  guard->starts_closed = true;
}

std::string bridge_starts_closed_text() { return "应用正在退出，Bridge 不再启动"; }

platform::TreeKill kill_bridge_tree() {
  auto& state = bridge_state();
  std::uint32_t pid = 0;
  std::shared_ptr<platform::ChildProcess> child;
  {
    auto guard = state.process.lock();
    if (guard.broken() || !guard->process_id) return {};
    pid = *guard->process_id;
    child = guard->child;
  }
  const platform::TreeKill killed = child ? child->kill_tree() : platform::TreeKill{};
  clear_bridge_state(pid);
  return killed;
}

}  // namespace vantorix
