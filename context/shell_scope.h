#pragma once
// The helper command lines the page may run through the shell plug-in, and the rule for
// addresses it may open.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantorix::context {

struct ShellCommandEntry {
  std::string name;               // what the page passes
  std::string cmd;                // "node" or "node.exe"
  std::vector<std::string> args;  // fixed texts
};

using ShellCommandScope = std::vector<ShellCommandEntry>;

// List 1, for execute (22 entries), and list 2, for spawn (its first 18 entries).
ShellCommandScope execute_command_scope();
ShellCommandScope spawn_command_scope();

// "program not allowed on the configured shell scope: " + name
std::string scope_refusal_text(std::string_view name);
// "arguments not allowed on the configured shell scope: " + name
std::string scope_arguments_refusal_text(std::string_view name);

// The entry named `name`, or the refusal text.
Result<const ShellCommandEntry*> find_scope_entry(const ShellCommandScope& scope, std::string_view name);
// A page request: the entry named `name` whose fixed arguments equal `page_args` exactly;
// otherwise the refusal text (unknown name, or arguments that differ).
Result<const ShellCommandEntry*> match_scope_request(const ShellCommandScope& scope, std::string_view name,
                                                     const std::vector<std::string>& page_args);

// The open rule: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
inline constexpr std::string_view kOpenRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool open_address_allowed(std::string_view address);

}  // namespace vantorix::context
