// Lines out of a pipe, over the reader's system-specific read_some.
#include "platform/process.h"

namespace vantorix::platform {

PipeReader::Status PipeReader::read_line(std::string& line, std::optional<Clock::time_point> deadline) {
  bool have_read = false;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos && nl <= kMaxLineLength) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Status::Line;
    }
    if (buffer_.size() > kMaxLineLength) {
      // An over-long line is handed out in pieces, each ending on a character boundary so
      // that UTF-8 text stays valid piece by piece.
      std::size_t cut = kMaxLineLength;
      for (int back = 0; back < 3 && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80; ++back) --cut;
      line.assign(buffer_, 0, cut);
      buffer_.erase(0, cut);
      return Status::Line;
    }
    if (end_) {
      if (buffer_.empty()) return Status::End;
      line = std::move(buffer_);
      buffer_.clear();
      return Status::Line;
    }
    // Output that keeps coming without a line feed must not hold the caller past its
    // deadline: after one read, a passed deadline ends the wait.
    if (have_read && deadline && Clock::now() >= *deadline) return Status::Timeout;
    const Status s = read_some(buffer_, deadline);
    if (s == Status::Error || s == Status::Timeout) return s;
    have_read = true;
  }
}

std::string PipeReader::take_buffered() {
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

}  // namespace vantorix::platform
