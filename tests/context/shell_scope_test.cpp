/*
 * Tests the fixed lists of commands the shell scope allows. execute_command_scope returns named
 * entries, each a program with fixed arguments, in pairs whose second member runs node.exe with
 * the first member's arguments; spawn_command_scope returns a prefix of that list.
 * find_scope_entry looks an entry up by name. match_scope_request also requires the request's
 * arguments to equal the entry's exactly, and it reports an unknown program and wrong arguments
 * with different messages. The last tests probe which addresses open_address_allowed accepts.
 */
#include "context/shell_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorix::context {
namespace {

using ::testing::ElementsAre;

TEST(ShellScope, ExecuteListHoldsTwentyTwoEntriesInOrder) {
  const auto scope = execute_command_scope();
  ASSERT_EQ(scope.size(), 22u);
  std::vector<std::string> names;
  for (const auto& e : scope) names.push_back(e.name);
  EXPECT_THAT(names,
              ElementsAre("bot-plugin-install-feishu", "bot-plugin-install-feishu-node-exe", "bot-plugin-check-feishu",
                          "bot-plugin-check-feishu-node-exe", "bot-plugin-login-feishu",
                          "bot-plugin-login-feishu-node-exe", "bot-plugin-install-weixin",
                          "bot-plugin-install-weixin-node-exe", "bot-plugin-check-weixin",
                          "bot-plugin-check-weixin-node-exe", "bot-plugin-login-weixin",
                          "bot-plugin-login-weixin-node-exe", "bot-plugin-install-dingtalk",
                          "bot-plugin-install-dingtalk-node-exe", "bot-plugin-check-dingtalk",
                          "bot-plugin-check-dingtalk-node-exe", "bot-plugin-login-dingtalk",
                          "bot-plugin-login-dingtalk-node-exe", "vantorix-auth-openai-browser",
                          "vantorix-auth-openai-browser-node-exe", "vantorix-onboard-terminal",
                          "vantorix-onboard-terminal-node-exe"));
  // Stepping by two walks the pairs: index i is the node entry and i + 1 is its node.exe twin.
  // This needs an even size, which the assertion of 22 above ensures.
  for (std::size_t i = 0; i < scope.size(); i += 2) {
    SCOPED_TRACE(scope[i].name);
    EXPECT_EQ(scope[i].cmd, "node");
    EXPECT_EQ(scope[i + 1].cmd, "node.exe");
    EXPECT_EQ(scope[i + 1].name, scope[i].name + "-node-exe");
    EXPECT_EQ(scope[i + 1].args, scope[i].args);
  }
}

// The indices follow the order pinned above. 0 is the first plugin's install, 8 the second
// plugin's check, 11 the node.exe twin of its login, 16 the third plugin's login, and 18 and 21
// the two auth-terminal entries. Login entries pass one combined argument instead of a verb and a
// plugin.
TEST(ShellScope, EntriesCarryTheirFixedArguments) {
  const auto scope = execute_command_scope();
  EXPECT_THAT(scope[0].args, ElementsAre("scripts/bot-plugin-helper.mjs", "install", "feishu"));
  EXPECT_THAT(scope[8].args, ElementsAre("scripts/bot-plugin-helper.mjs", "check", "weixin"));
  EXPECT_THAT(scope[11].args, ElementsAre("scripts/bot-plugin-helper.mjs", "login-weixin"));
  EXPECT_THAT(scope[16].args, ElementsAre("scripts/bot-plugin-helper.mjs", "login-dingtalk"));
  EXPECT_THAT(scope[18].args, ElementsAre("scripts/vantorix-auth-terminal.mjs", "openai-browser"));
  EXPECT_THAT(scope[21].args, ElementsAre("scripts/vantorix-auth-terminal.mjs", "onboard"));
}

// Eighteen is the 22 entries less the last two pairs, so neither auth-terminal script can be
// reached through spawn, in either its node or node.exe form.
TEST(ShellScope, SpawnListIsTheFirstEighteenExecuteEntries) {
  const auto execute = execute_command_scope();
  const auto spawn = spawn_command_scope();
  ASSERT_EQ(spawn.size(), 18u);
  for (std::size_t i = 0; i < spawn.size(); ++i) {
    EXPECT_EQ(spawn[i].name, execute[i].name);
    EXPECT_EQ(spawn[i].cmd, execute[i].cmd);
    EXPECT_EQ(spawn[i].args, execute[i].args);
  }
}

// The name is simply absent from the spawn list, so the refusal carries the program message, not
// the argument message.
TEST(ShellScope, OnboardingRunsOnlyThroughExecute) {
  const auto refused = find_scope_entry(spawn_command_scope(), "vantorix-onboard-terminal");
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error(), "program not allowed on the configured shell scope: vantorix-onboard-terminal");

  const auto execute = execute_command_scope();
  const auto found = find_scope_entry(execute, "vantorix-onboard-terminal");
  ASSERT_TRUE(found.is_ok());
  EXPECT_EQ(found.value()->cmd, "node");
  EXPECT_THAT(found.value()->args, ElementsAre("scripts/vantorix-auth-terminal.mjs", "onboard"));
}

// The twin's name alone selects the node.exe entry; its arguments are the same as those of the
// node entry.
TEST(ShellScope, SpawnOfATwinStartsNodeExe) {
  const auto spawn = spawn_command_scope();
  const auto found = match_scope_request(spawn, "bot-plugin-login-weixin-node-exe",
                                         {"scripts/bot-plugin-helper.mjs", "login-weixin"});
  ASSERT_TRUE(found.is_ok()) << found.error();
  EXPECT_EQ(found.value()->cmd, "node.exe");
}

TEST(ShellScope, RequestArgumentsMustEqualTheFixedOnes) {
  const auto scope = execute_command_scope();
  const std::string name = "bot-plugin-check-feishu";
  struct Case {
    std::vector<std::string> args;
    bool allowed;
  };
  // Only the exact fixed list passes. A missing argument, an extra one, another script, another
  // plugin and an empty list are all refused, each with the argument message that names the entry.
  for (const auto& c : {Case{{"scripts/bot-plugin-helper.mjs", "check", "feishu"}, true},
                        Case{{"scripts/bot-plugin-helper.mjs", "check"}, false},
                        Case{{"scripts/bot-plugin-helper.mjs", "check", "feishu", "--inspect"}, false},
                        Case{{"scripts/evil.mjs", "check", "feishu"}, false},
                        Case{{"scripts/bot-plugin-helper.mjs", "check", "weixin"}, false}, Case{{}, false}}) {
    const auto result = match_scope_request(scope, name, c.args);
    EXPECT_EQ(result.is_ok(), c.allowed) << ::testing::PrintToString(c.args);
    if (!c.allowed) {
      EXPECT_EQ(result.error(), "arguments not allowed on the configured shell scope: " + name);
    }
  }
  // A name that is on no list gets the program message, even though its arguments would not match
  // anything either.
  const auto unknown = match_scope_request(scope, "bash", {"-c", "true"});
  ASSERT_FALSE(unknown.is_ok());
  EXPECT_EQ(unknown.error(), "program not allowed on the configured shell scope: bash");
}

// From these cases: the scheme must be one of four, lower case, at the very start. After '//' the
// first character must be an ASCII letter, digit or underscore, so '-', '/' and a non-ASCII byte
// are refused. A second character must follow that is not LF or CR; a tab or a non-ASCII byte
// there is accepted, and a line break after those two does not matter. After tel: or mailto:, one
// word character is enough, so a leading '+' is refused.
TEST(OpenRule, AcceptsWebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* address;
    bool allowed;
  };
  for (const auto& c : {Case{"http://127.0.0.1:18790", true}, Case{"https://example.com/skills", true},
                        Case{"mailto:someone@example.com", true}, Case{"tel:12345", true},
                        Case{"HTTP://example.com", false}, Case{"file:///etc/passwd", false},
                        Case{"/home/user/folder", false}, Case{"C:\\Users", false},
                        Case{"javascript:alert(1)", false}, Case{"http://", false}, Case{"http://a", false},
                        Case{"http:///x", false}, Case{"https://ab", true}, Case{" https://example.com", false},
                        Case{"ftp://example.com", false}, Case{"", false}, Case{"tel:1_", true},
                        Case{"mailto:_x", true}, Case{"https://a\n", false}, Case{"https://a\r", false},
                        Case{"https://a\t", true}, Case{"https://ab\n", true}, Case{"x\nhttps://ab", false},
                        Case{"https://a\xc3\xa4", true}, Case{"https://\xc3\xa4x", false},
                        Case{"https://-a", false}, Case{"tel:+12345", false}, Case{"mailto:", false}}) {
    EXPECT_EQ(open_address_allowed(c.address), c.allowed) << c.address;
  }
  // The explicit length keeps the NUL inside the view, since a plain char pointer would end the
  // text before it. NUL is accepted as the second character after '//'.
  EXPECT_TRUE(open_address_allowed(std::string_view("https://a\0", 10)));
}

// Multi-megabyte inputs must get the same answers as short ones. The web and mail forms are
// accepted, while the file scheme and a line break right after '//' are still refused.
TEST(OpenRule, AnswersAddressesOfSeveralMegabytes) {
  const std::string tail(4 * 1024 * 1024, 'a');
  EXPECT_TRUE(open_address_allowed("https://" + tail));
  EXPECT_TRUE(open_address_allowed("mailto:" + tail + "@example.com"));
  EXPECT_FALSE(open_address_allowed("file://" + tail));
  EXPECT_FALSE(open_address_allowed("https://\n" + tail));
}

}  // namespace
}  // namespace vantorix::context
