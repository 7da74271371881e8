// Reading lines from a pipe: an over-long line comes in bounded pieces cut between
// characters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace vantorix::platform {
namespace {

TEST(PipeReader, AnOverLongLineComesInPiecesCutBetweenCharacters) {
  // The first piece may be cut short of this limit, but never inside the character.
  constexpr std::size_t max = PipeReader::kMaxLineLength;
  struct Case {
    const char* name;
    std::size_t filler;  // ASCII bytes before the two-byte character
    std::size_t first_piece;
  };
  // With filler max - 1 the character's bytes sit at max - 1 and max, so the cut falls at max - 1;
  // with max - 2 both fit, giving max bytes.
  const Case cases[] = {
      {"character across the limit", max - 1, max - 1},
      {"character right before the limit", max - 2, max},
      {"character right after the limit", max, max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string text = std::string(c.filler, 'x') + "\xC3\xA9" + "tail\nnext\n";
    // Another thread writes, so text larger than the pipe buffer cannot block; closing the write
    // end ends the reader's input.
    std::thread writer([&] {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(p[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(p[1]);
    });
    PipeReader reader(p[0]);
    std::vector<std::string> lines;
    for (std::string line; lines.size() < 4 && reader.read_line(line) == PipeReader::Status::Line;)
      lines.push_back(line);
    writer.join();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), c.first_piece);
    // Without the last six bytes (newline, next, newline), the text is the over-long line, which
    // the two pieces rebuild exactly.
    EXPECT_EQ(lines[0] + lines[1], text.substr(0, text.size() - 6));
    EXPECT_EQ(lines[2], "next");
  }
}

}  // namespace
}  // namespace vantorix::platform
