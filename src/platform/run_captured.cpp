// Running a program to its end with its output captured, over the child-process layer.
#include <algorithm>
#include <chrono>

#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix::platform {

std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.stdin_null = true;  // the program gets no input: it must not read ours
  auto started = spawn(options);
  if (!started) return std::nullopt;
  auto& child = started.value();
  CapturedRun run;
  // Both pipes are drained together so that a child filling one of them never blocks.
  struct Stream {
    PipeReader* reader;
    std::string* sink;
  };
  std::vector<Stream> open = {{child.out.get(), &run.out}, {child.err.get(), &run.err}};
  while (!open.empty()) {
    std::vector<PipeReader*> readers;
    for (const auto& s : open) readers.push_back(s.reader);
    const auto ready = wait_readable(readers, Clock::now() + std::chrono::hours(1));
    std::vector<Stream> still_open;
    for (std::size_t i = 0; i < open.size(); ++i) {
      bool done = false;
      if (std::find(ready.begin(), ready.end(), i) != ready.end()) {
        const auto status = open[i].reader->read_some(*open[i].sink, Clock::now());
        done = status == PipeReader::Status::End || status == PipeReader::Status::Error;
      }
      if (!done) still_open.push_back(open[i]);
    }
    open = std::move(still_open);
  }
  const auto status = child.process->wait();
  run.exit_code = status.code.value_or(-1);
  return run;
}

}  // namespace vantorix::platform
