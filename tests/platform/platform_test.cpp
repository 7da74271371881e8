/*
 * Checks platform helpers: UTF-8 to zero-terminated UTF-16 conversion, running a program with both
 * streams and its exit code captured, the message box on standard error, and the temporary and
 * working folders.
 */
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace vantorix::platform {
namespace {

using ::testing::HasSubstr;

TEST(WideText, ConvertsUtf8ToUtf16WithATerminatingZero) {
  // Even empty input yields the terminating zero, so the result is never empty.
  EXPECT_EQ(to_wide_nul(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_wide_nul("Vantorix"), std::u16string(u"Vantorix") + u'\0');
  EXPECT_EQ(to_wide_nul("启动"), std::u16string(u"启动") + u'\0');
  // A four-byte UTF-8 sequence becomes a surrogate pair, two UTF-16 units.
  EXPECT_EQ(to_wide_nul("a\xF0\x9F\x98\x80"), std::u16string(u"a\xD83D\xDE00") + u'\0');
  EXPECT_EQ(to_wide_nul("C:\\redist"), std::u16string(u"C:\\redist") + u'\0');
  EXPECT_EQ(to_wide_nul("x\xFFy"), std::u16string(u"x\xFFFDy") + u'\0') << "invalid UTF-8 is replaced";
}

TEST(RunCaptured, CapturesBothStreamsAndTheExitCode) {
  const auto run = run_captured("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
}

TEST(RunCaptured, DrainsLargeOutputOnBothStreams) {
  // Each stream gets 300000 bytes, more than a pipe holds by default, so reading one stream to its
  // end before the other would leave the child blocked on a full pipe.
  const auto run = run_captured("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST(RunCaptured, TheProgramReadsNothingOfOurStandardInput) {
  // Our standard input holds text (and then ends, so a faulty run does not hang).
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "meant for the launcher\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // Standard input is swapped for the pipe and restored from this copy after the run.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[0], 0), 0);
  ::close(p[0]);
  // cat copies its standard input to its output, so empty output shows the child got none of ours.
  const auto run = run_captured("cat", {});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
}

TEST(RunCaptured, AProgramThatCannotStartGivesNothing) {
  EXPECT_FALSE(run_captured("no-such-program-vantorix-test", {}).has_value());
}

TEST(MessageBox, WritesToStandardErrorAndAnswersTheDefaultButton) {
  ::testing::internal::CaptureStderr();
  // Each call answers the default button: yes for yes/no, ok for ok.
  EXPECT_EQ(show_message_box("Title", "Body text", MessageButtons::yes_no), MessageAnswer::yes);
  EXPECT_EQ(show_message_box("Title", "Body text", MessageButtons::ok), MessageAnswer::ok);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Title\nBody text\n"));
}

TEST(Folders, TempAndWorkingFoldersExist) {
  EXPECT_TRUE(std::filesystem::is_directory(temp_dir()));
  ASSERT_TRUE(working_dir().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*working_dir()));
}

}  // namespace
}  // namespace vantorix::platform
