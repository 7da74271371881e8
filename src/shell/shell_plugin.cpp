/*
 * Turns page calls into helper process work: helper_process_spec checks a call against the command
 * scope and its options, and handle runs execute, spawn and kill on pool tasks. For spawn, the
 * runner's reader thread hands each event to a callback that turns it into a JSON message for the
 * page's channel. Per-helper Flow counters hold that reader back while too much output waits for
 * the page, or let it drop messages once the page has ended. Kill calls for the same pid share one
 * kill through kills_.
 */
#include "shell/shell_plugin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell/task_runtime.h"

namespace vantorix::shell {

namespace {

// Compares byte by byte, ignoring ASCII case; the unsigned char parameters keep tolower away from
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Each field is null when the runner reports none, so a child ended by a signal gives a null code
// and its signal number.
Json termination_json(const Termination& t) {
  Json j = Json::object();
  j["code"] = t.code ? Json(*t.code) : Json(nullptr);
  j["signal"] = t.signal ? Json(*t.signal) : Json(nullptr);
  return j;
}

}  // namespace

// Only PATH matches in any case; the proxy names must match exactly in one of the two listed
// cases. The size check refuses the bare prefix "VANTORIX_" (9 characters) while "VANTORIX_X"
// passes.
bool helper_env_allowed(std::string_view name) {
  if (iequals(name, "PATH")) return true;  // "Path" is the same variable on Windows
  if (name.rfind("VANTORIX_", 0) == 0 && name.size() > 9) return true;
  for (std::string_view allowed : {"NO_COLOR", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                                   "https_proxy", "all_proxy", "no_proxy"})
    if (name == allowed) return true;
  return false;
}

// The process started is the scope entry's cmd and args, never the page's own strings. The first
// disallowed variable or a missing folder fails the whole call, and nothing is started.
Result<ProcessSpec> helper_process_spec(const Invocation& call, std::string_view method, const CommandMatcher& match) {
  using R = Result<ProcessSpec>;
  const std::string program = require_string(call, "program");
  auto args = optional_string_list(call, "args");
  if (!match) return R::err("program not allowed on the configured shell scope: " + program);
  auto entry = match(method, program, args);
  if (!entry) return R::err(entry.error());

  ProcessSpec spec;
  spec.program = entry.value().cmd;
  spec.args = entry.value().args;
  // A stand-alone Invocation wrapping the options map, so that the same optional_* readers that
  // read call arguments read it too; absent or null options leave it empty.
  Invocation options{call.name, Json::object(), {}};
  if (auto it = call.args.find("options"); it != call.args.end() && !it->is_null()) {
    if (!it->is_object())
      throw ArgumentError("invalid args `options` for command `" + call.name + "`: invalid type: expected a map");
    options.args = *it;
  }
  if (auto cwd = optional_string(options, "cwd")) {
    struct stat st {};
    if (cwd->empty() || ::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return R::err("working folder not found: " + *cwd);
    spec.cwd = *cwd;
  }
  if (auto env = optional_string_map(options, "env")) {
    for (const auto& [name, value] : *env) {
      if (!helper_env_allowed(name))
        return R::err("environment variable not allowed on the configured shell scope: " + name);
      spec.env.emplace_back(name, value);
    }
  }
  // An empty encoding means UTF-8 to the runner.
  spec.encoding = optional_string(options, "encoding").value_or("");
  return R::ok(std::move(spec));
}

ShellPlugin::ShellPlugin(CommandMatcher match, OpenRule open_allowed, ChannelSink channel, Opener opener,
                         std::chrono::milliseconds grace)
    : match_(std::move(match)),
      open_allowed_(std::move(open_allowed)),
      channel_(std::move(channel)),
      opener_(std::move(opener)),
      runner_(grace) {}

// Without an open rule every address is refused, and the rule is asked before the opener.
Result<Unit> ShellPlugin::open(const std::string& address) {
  if (!open_allowed_ || !open_allowed_(address)) return Result<Unit>::err("address not allowed by the open rule: " + address);
  return opener_ ? opener_(address) : Result<Unit>::err("no default program to open " + address);
}

void ShellPlugin::shutdown() {
  const auto ended = runner_.kill_all();
  if (!ended) {
    // The runner's error already ends with a line feed, so it is written as it is.
    std::fwrite(ended.error().data(), 1, ended.error().size(), stderr);
    std::fflush(stderr);
  }
}

bool ShellPlugin::handle(std::string_view command, Invocation& call) {
  if (command == "execute") {
    auto spec = helper_process_spec(call, command, match_);
    if (!spec) {
      call.reply.reject(spec.error());
      return true;
    }
    // A helper may run for long: never on the main thread, and never behind another task.
    spawn_task([self = shared_from_this(), spec = spec.value(), reply = call.reply] {
      // Blocks this pool worker, not the caller, until the child ends.
      auto out = self->runner_.execute(spec);
      if (!out) return reply.reject(out.error());
      Json j = Json::object();
      j["code"] = out.value().status.code ? Json(*out.value().status.code) : Json(nullptr);
      j["signal"] = out.value().status.signal ? Json(*out.value().status.signal) : Json(nullptr);
      j["stdout"] = out.value().stdout_text;
      j["stderr"] = out.value().stderr_text;
      reply.resolve(std::move(j));
    });
    return true;
  }
  if (command == "spawn") {
    auto spec = helper_process_spec(call, command, match_);
    if (!spec) {
      call.reply.reject(spec.error());
      return true;
    }
    // Channel 0 when the page gave no onEvent.
    const std::uint64_t channel = optional_u64(call, "onEvent").value_or(0);
    // The helper belongs to the page that started it: once that page is replaced, the helper
    // ends, as the page's relays do, and no more of its output goes anywhere (channel ids are
    // the page's own, and a new page may use the same ones).
    if (auto page = call.document) spec.value().keep_going = [page] { return !page->ended(); };
    spawn_task([self = shared_from_this(), spec = spec.value(), reply = call.reply, channel,
                page = call.document] {
      // The page may have ended between handle and this task starting.
      if (page && page->ended()) return reply.reject("the page that asked is gone");
      auto sink = self->channel_;
      // The page learns the process id before the first line of output.
      auto replied = std::make_shared<std::promise<void>>();
      std::shared_future<void> ready = replied->get_future().share();
      // undelivered and undelivered_bytes count the messages handed to the sink whose delivery
      // token it still holds; page_gone lets a waiting reader stop.
      struct Flow {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t undelivered = 0;
        std::size_t undelivered_bytes = 0;
        bool page_gone = false;
        std::uint64_t watch = 0;  // of the page's end
      };
      auto flow = std::make_shared<Flow>();
      if (page) {
        flow->watch = page->on_end([flow] {
          {
            std::lock_guard lock(flow->mutex);
            flow->page_gone = true;
          }
          flow->cv.notify_all();
        });
      }
      auto pid = self->runner_.spawn(spec, [sink, channel, ready, flow, page](ProcessEvent ev) {
        ready.wait();
        // Terminated is the last event, so the page-end watch is no longer needed.
        if (ev.kind == ProcessEvent::Kind::Terminated && page) page->forget(flow->watch);
        Json m = Json::object();
        switch (ev.kind) {
          case ProcessEvent::Kind::Stdout: m["event"] = "Stdout"; m["payload"] = ev.text; break;
          case ProcessEvent::Kind::Stderr: m["event"] = "Stderr"; m["payload"] = ev.text; break;
          case ProcessEvent::Kind::Terminated: m["event"] = "Terminated"; m["payload"] = termination_json(ev.termination); break;
          case ProcessEvent::Kind::Error: m["event"] = "Error"; m["payload"] = ev.text; break;
        }
        if (!sink) return;
        const std::size_t bytes = ev.text.size();
        {
          std::unique_lock lock(flow->mutex);
          // undelivered == 0 always lets one message through, even one over 64 KiB. With 3
          // messages holding 60 KiB, a 5 KiB line waits, since 65 KiB exceeds the limit.
          flow->cv.wait(lock, [&] {
            return flow->page_gone || flow->undelivered == 0 ||
                   (flow->undelivered < kMaxUndelivered && flow->undelivered_bytes + bytes <= kMaxUndeliveredBytes);
          });
          // The page has ended: the message is dropped and the reader goes on draining the pipe.
          if (flow->page_gone) return;
          ++flow->undelivered;
          flow->undelivered_bytes += bytes;
        }
        // The token points at the flow (never empty), so that the backend keeps it until the
        // page has run the message.
        std::shared_ptr<void> delivery(flow.get(), [flow, bytes](void*) {
          {
            std::lock_guard lock(flow->mutex);
            --flow->undelivered;
            flow->undelivered_bytes -= bytes;
          }
          flow->cv.notify_all();
        });
        sink(channel, std::move(m), std::move(delivery), page);
      });
      if (!pid) {
        // Unregisters the watch, since no Terminated event will come to do it.
        if (page) page->forget(flow->watch);
        return reply.reject(pid.error());
      }
      reply.resolve(pid.value());
      replied->set_value();
    });
    return true;
  }
  if (command == "kill") {
    // Ending a tree scans every process and waits for the victims to go: never on the
    // thread that handles the page's commands. Kills of a child that is being killed
    // already share that kill's outcome instead of holding a thread each.
    const auto pid = static_cast<std::uint32_t>(require_u64(call, "pid"));
    {
      std::lock_guard lock(kills_mutex_);
      // Only the first caller for a pid starts a kill; later ones add their reply and share its
      // outcome.
      auto [waiting, first] = kills_.try_emplace(pid);
      waiting->second.push_back(call.reply);
      if (!first) return true;
    }
    spawn_task([self = shared_from_this(), pid] {
      auto done = self->runner_.kill(pid);
      std::vector<Reply> replies;
      {
        std::lock_guard lock(self->kills_mutex_);
        // Taken and erased under the lock, so a kill arriving after this point starts a new one
        // rather than joining a finished one.
        replies = std::move(self->kills_[pid]);
        self->kills_.erase(pid);
      }
      for (const auto& reply : replies) {
        if (!done) reply.reject(done.error());
        else reply.resolve(nullptr);
      }
    });
    return true;
  }
  if (command == "open") {
    // Runs on the calling thread, unlike the other commands.
    auto done = open(require_string(call, "path"));
    if (!done) call.reply.reject(done.error());
    else call.reply.resolve(nullptr);
    return true;
  }
  // Lets other handlers take any other command.
  return false;
}

}  // namespace vantorix::shell
