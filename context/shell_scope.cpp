#include "shell_scope.h"

#include <array>

namespace vantorix::context {
namespace {

// For each chat platform: install, check and login, each followed by its "-node-exe" twin.
ShellCommandScope bot_plugin_entries() {
  ShellCommandScope scope;
  const auto add = [&scope](const std::string& name, std::vector<std::string> args) {
    scope.push_back({name, "node", args});
    scope.push_back({name + "-node-exe", "node.exe", std::move(args)});
  };
  const std::string script = "scripts/bot-plugin-helper.mjs";
  for (const char* platform : {"feishu", "weixin", "dingtalk"}) {
    const std::string p = platform;
    add("bot-plugin-install-" + p, {script, "install", p});
    add("bot-plugin-check-" + p, {script, "check", p});
    add("bot-plugin-login-" + p, {script, "login-" + p});
  }
  return scope;
}

}  // namespace

ShellCommandScope spawn_command_scope() { return bot_plugin_entries(); }

ShellCommandScope execute_command_scope() {
  ShellCommandScope scope = bot_plugin_entries();
  const std::string script = "scripts/vantorix-auth-terminal.mjs";
  for (const char* action : {"openai-browser", "onboard"}) {
    const std::string name = action == std::string_view("onboard") ? "vantorix-onboard-terminal"
                                                                   : std::string("vantorix-auth-") + action;
    scope.push_back({name, "node", {script, action}});
    scope.push_back({name + "-node-exe", "node.exe", {script, action}});
  }
  return scope;
}

std::string scope_refusal_text(std::string_view name) {
  return "program not allowed on the configured shell scope: " + std::string(name);
}

std::string scope_arguments_refusal_text(std::string_view name) {
  return "arguments not allowed on the configured shell scope: " + std::string(name);
}

Result<const ShellCommandEntry*> find_scope_entry(const ShellCommandScope& scope, std::string_view name) {
  for (const auto& entry : scope) {
    if (entry.name == name) return Result<const ShellCommandEntry*>::ok(&entry);
  }
  return Result<const ShellCommandEntry*>::err(scope_refusal_text(name));
}

Result<const ShellCommandEntry*> match_scope_request(const ShellCommandScope& scope, std::string_view name,
                                                     const std::vector<std::string>& page_args) {
  auto found = find_scope_entry(scope, name);
  if (!found) return found;
  if (found.value()->args != page_args) {
    return Result<const ShellCommandEntry*>::err(scope_arguments_refusal_text(name));
  }
  return found;
}

namespace {

// \w of the rule: ASCII letters, digits and the underscore.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "." of the rule: anything but a line terminator.
bool any_char(char c) { return c != '\n' && c != '\r'; }

}  // namespace

// The rule matched by hand, in constant stack space whatever the length: one of the
// prefixes, then "\w+" followed by ".+", which holds exactly when the first character after
// the prefix is a word character and a second character follows that is no line terminator.
bool open_address_allowed(std::string_view address) {
  static constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : prefixes) {
    if (!address.starts_with(prefix)) continue;
    const auto rest = address.substr(prefix.size());
    if (rest.size() >= 2 && word_char(rest[0]) && any_char(rest[1])) return true;
  }
  return false;
}

}  // namespace vantorix::context
