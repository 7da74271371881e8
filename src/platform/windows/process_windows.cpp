// Child processes on Windows: CreateProcessW without a console window and with exactly the
// handles the child needs, anonymous pipes for its output, the process handle kept open so
// that its id stays reserved, and "taskkill /F /T" for the whole tree.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"

namespace vantorix::platform {

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return win::error_text(static_cast<DWORD>(error_number)); }

Result<fs::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Result<fs::path>::err(win::last_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return Result<fs::path>::ok(fs::path(buffer));
    }
    if (buffer.size() >= 32768) return Result<fs::path>::err(win::error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

// ---------------------------------------------------------------------------------------
// PipeReader

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (pipe_ != kNoPipe) {
    ::CloseHandle(pipe_);
    pipe_ = kNoPipe;
  }
}

namespace {

// Anonymous pipes know no overlapped reads: a wait with a deadline looks at the bytes
// available at short intervals.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

enum class Peek { data, empty, end, error };

Peek peek(HANDLE pipe, DWORD& error) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    error = ::GetLastError();
    return error == ERROR_BROKEN_PIPE ? Peek::end : Peek::error;
  }
  return available ? Peek::data : Peek::empty;
}

void pause_before(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  std::this_thread::sleep_for(left < kPollInterval ? std::max<Clock::duration>(left, Clock::duration::zero())
                                                   : Clock::duration(kPollInterval));
}

}  // namespace

PipeReader::Status PipeReader::read_some(std::string& out, std::optional<Clock::time_point> deadline) {
  if (end_ || !is_open()) {
    end_ = true;
    return Status::End;
  }
  for (;;) {
    if (deadline) {
      DWORD error = 0;
      switch (peek(pipe_, error)) {
        case Peek::error: error_ = win::error_text(error); return Status::Error;
        case Peek::empty:
          if (Clock::now() >= *deadline) return Status::Timeout;
          pause_before(*deadline);
          continue;
        case Peek::end:
        case Peek::data: break;
      }
    }
    char buf[65536];
    DWORD n = 0;
    if (!::ReadFile(pipe_, buf, sizeof buf, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) {
        end_ = true;
        return Status::End;
      }
      error_ = win::error_text(error);
      return Status::Error;
    }
    if (n == 0) continue;  // a write of nothing
    out.append(buf, n);
    return Status::Line;
  }
}

std::vector<std::size_t> wait_readable(const std::vector<PipeReader*>& readers, Clock::time_point deadline) {
  std::vector<std::size_t> ready;
  for (;;) {
    bool any_open = false;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (readers[i]->at_end() || !readers[i]->is_open()) continue;  // nothing more to come
      any_open = true;
      DWORD error = 0;
      if (peek(readers[i]->native(), error) != Peek::empty) ready.push_back(i);
    }
    if (!ready.empty() || !any_open || Clock::now() >= deadline) return ready;
    pause_before(deadline);
  }
}

// ---------------------------------------------------------------------------------------
// ChildProcess

std::optional<ExitStatus> ChildProcess::poll_exit(bool block) {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return exit_;
  }
  if (::WaitForSingleObject(handle_, block ? INFINITE : 0) == WAIT_TIMEOUT) return std::nullopt;
  std::lock_guard lock(mutex_);
  DWORD code = 0;
  if (!exit_) exit_ = ::GetExitCodeProcess(handle_, &code) ? ExitStatus{static_cast<int>(code)} : ExitStatus{};
  return exit_;
}

ExitStatus ChildProcess::wait() { return *poll_exit(true); }

std::optional<ExitStatus> ChildProcess::wait_until(Clock::time_point deadline) {
  for (;;) {
    if (auto e = poll_exit(false)) return e;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    ::WaitForSingleObject(handle_, static_cast<DWORD>(std::min<long long>(left, 60'000)));
  }
}

// The open process handle is what keeps the id reserved; there is nothing to reap.
void ChildProcess::reap() { reaped_ = true; }

namespace {

std::size_t active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (handle_) ::CloseHandle(handle_);
  // Closing the job ends whatever still runs in it: a job with live processes stays open
  // until our own end, as a POSIX child outlives its handle.
  if (job_ && active_processes(job_) == 0) ::CloseHandle(job_);
}

namespace {

void terminate_process(int pid) {
  if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
}

}  // namespace

TreeKill ChildProcess::kill_tree() {
  // taskkill ends the process and, with /T, every process started by it or its
  // descendants. Its outcome is not looked at: what counts is whether the child ended.
  (void)run_captured("taskkill", {"/F", "/T", "/PID", std::to_string(pid_)});
  if (job_) {
    // The job holds every descendant, also those whose parent has ended.
    ::TerminateJobObject(job_, 1);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (active_processes(job_) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    wait_until(deadline);
    return {};
  }
  if (wait_until(Clock::now() + std::chrono::seconds(2))) return {};
  // taskkill could not be started or did not end the tree (a system without it, or one
  // that knows no /T): the tree is ended here, descendants first, looking again until no
  // new one shows up.
  std::set<int> ended;
  for (int round = 0; round < 5; ++round) {
    bool grew = false;
    for (int pid : descendants_of(pid_)) {
      if (!ended.insert(pid).second) continue;
      terminate_process(pid);
      grew = true;
    }
    if (!grew) break;
  }
  ::TerminateProcess(handle_, 1);
  // Bounded, so that the caller always gets control back.
  wait_until(Clock::now() + std::chrono::seconds(10));
  return {};
}

// ---------------------------------------------------------------------------------------
// spawn

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_) ::CloseHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// An inheritable copy of one of our standard handles; empty when we have none.
Handle inheritable_copy(DWORD which) {
  const HANDLE ours = ::GetStdHandle(which);
  if (!ours || ours == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

// Our environment with `extra` set on top (names compare without regard to case), as a
// block for CreateProcessW.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) names.push_back(win::wide(name));
  std::wstring block;
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names may start with "=" (the per-drive folders): the separator is a later one.
      const std::wstring name(text.substr(0, text.find(L'=', 1)));
      const bool replaced = std::any_of(names.begin(), names.end(),
                                        [&](const std::wstring& n) { return ::_wcsicmp(n.c_str(), name.c_str()) == 0; });
      if (replaced) continue;
      block.append(text);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& [name, value] : extra) {
    block += win::wide(name) + L"=" + win::wide(value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct StartRequest {
  const fs::path* program;
  const std::vector<std::string>* args;
  const std::vector<std::pair<std::string, std::string>>* env = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD flags = 0;
};

// Starts the process, handing it exactly the given standard handles and nothing else that
// is inheritable.
Result<PROCESS_INFORMATION> create_process(const StartRequest& request) {
  using R = Result<PROCESS_INFORMATION>;
  std::wstring line = win::command_line(request.program->native(), *request.args);
  std::vector<HANDLE> inherited;
  for (HANDLE h : {request.in, request.out, request.err})
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<char> attribute_storage;
  DWORD flags = request.flags | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = request.in;
    info.StartupInfo.hStdOutput = request.out;
    info.StartupInfo.hStdError = request.err;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return R::err(win::last_error_text());
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const auto error = win::last_error_text();
      ::DeleteProcThreadAttributeList(list);
      return R::err(error);
    }
    info.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring env;
  if (request.env && !request.env->empty()) env = environment_block(*request.env);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                                        env.empty() ? nullptr : env.data(), nullptr, &info.StartupInfo, &process);
  const DWORD error = ::GetLastError();
  if (info.lpAttributeList) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!started) return R::err(win::error_text(error));
  return R::ok(process);
}

// A pipe whose write end the child inherits.
bool make_pipe(Handle& read_end, Handle& write_end) {
  auto attributes = inheritable();
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &attributes, 0)) return false;
  read_end = Handle(r);
  write_end = Handle(w);
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

Result<SpawnedChild> spawn(const SpawnOptions& options) {
  using R = Result<SpawnedChild>;
  Handle in, out_r, out_w, err_r, err_w;
  if (options.stdin_null) {
    auto attributes = inheritable();
    in = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0,
                              nullptr));
  } else {
    in = inheritable_copy(STD_INPUT_HANDLE);
  }
  if (options.pipe_stdout) {
    if (!make_pipe(out_r, out_w)) return R::err(win::last_error_text());
  } else {
    out_w = inheritable_copy(STD_OUTPUT_HANDLE);
  }
  if (options.pipe_stderr) {
    if (!make_pipe(err_r, err_w)) return R::err(win::last_error_text());
  } else {
    err_w = inheritable_copy(STD_ERROR_HANDLE);
  }
  StartRequest request{&options.program, &options.args, &options.env, in.get(), out_w.get(), err_w.get(),
                       CREATE_NO_WINDOW | (options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0u)};
  Handle job;
  if (options.mark_descendants) {
    // A job that no descendant may leave, created before the child so that the child is
    // in it before it runs.
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job.get() ||
        !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return R::err(win::last_error_text());
    request.flags |= CREATE_SUSPENDED;
  }
  auto started = create_process(request);
  if (!started) return R::err(started.error());
  const PROCESS_INFORMATION process = started.value();
  if (job.get()) {
    if (!::AssignProcessToJobObject(job.get(), process.hProcess)) {
      const auto error = win::last_error_text();
      ::TerminateProcess(process.hProcess, 1);
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
      return R::err(error);
    }
    ::ResumeThread(process.hThread);
  }
  ::CloseHandle(process.hThread);
  // Our copies of the child's ends close here, so that the pipes end with the child.
  SpawnedChild child;
  child.process = std::make_shared<ChildProcess>(static_cast<int>(process.dwProcessId), process.hProcess, job.release());
  if (options.pipe_stdout) child.out = std::make_unique<PipeReader>(out_r.release());
  if (options.pipe_stderr) child.err = std::make_unique<PipeReader>(err_r.release());
  return R::ok(std::move(child));
}

Result<Unit> spawn_detached(const fs::path& program, const std::vector<std::string>& args, ChildWindow window) {
  Handle in = inheritable_copy(STD_INPUT_HANDLE);
  Handle out = inheritable_copy(STD_OUTPUT_HANDLE);
  Handle err = inheritable_copy(STD_ERROR_HANDLE);
  StartRequest request{&program, &args, nullptr, in.get(), out.get(), err.get(),
                       window == ChildWindow::hidden ? static_cast<DWORD>(CREATE_NO_WINDOW) : 0u};
  auto started = create_process(request);
  if (!started) return Result<Unit>::err(started.error());
  ::CloseHandle(started.value().hThread);
  ::CloseHandle(started.value().hProcess);
  return Result<Unit>::ok({});
}

// ---------------------------------------------------------------------------------------
// The process table

std::vector<int> descendants_of(int pid) {
  std::multimap<DWORD, DWORD> children;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  ::CloseHandle(snapshot);
  // Parent ids are not cleared when a parent ends and ids come back: the walk visits each
  // id once, so that a reused id cannot make it go round.
  std::vector<int> found;
  std::set<DWORD> seen{static_cast<DWORD>(pid)};
  std::vector<DWORD> todo{static_cast<DWORD>(pid)};
  while (!todo.empty()) {
    const DWORD parent = todo.back();
    todo.pop_back();
    const auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      if (!seen.insert(it->second).second) continue;
      found.push_back(static_cast<int>(it->second));
      todo.push_back(it->second);
    }
  }
  return found;
}

bool process_running(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

bool process_alive(int pid) { return pid > 0 && process_running(static_cast<std::uint32_t>(pid)); }

// The environment of another process is not read here: a marked child's descendants are
// found through its job instead.
std::vector<int> processes_marked(const std::string&) { return {}; }

}  // namespace vantorix::platform
