/*
 * Decides whether the web view runtime is present by three tests tried in order: the runtime
 * linked into the executable, a registry query through reg.exe, then a folder scan under
 * install-location environment variables. The first test that reports presence ends the check.
 * Only when all three fail does it look for a packaged offline installer under the executable's
 * folder and then the working folder. When one is found it asks yes or no; otherwise it shows an
 * OK-only advice box. All system access goes through RuntimeProbe, so SystemRuntimeProbe only
 * forwards each call to the platform layer, and a test probe can stand in for any of them.
 */
#include "startup/runtime_check.h"

#include "common/text.h"
#include "platform/process.h"

namespace vantorix::startup {

namespace fs = std::filesystem;

bool SystemRuntimeProbe::runtime_linked() { return platform::web_view_runtime_linked(); }

std::optional<platform::CapturedRun> SystemRuntimeProbe::run_program(const std::string& program,
                                                                     const std::vector<std::string>& args) {
  return platform::run_captured(program, args);
}

std::optional<std::string> SystemRuntimeProbe::environment(const std::string& name) {
  return platform::environment_variable(name);
}

std::optional<fs::path> SystemRuntimeProbe::executable_dir() {
  auto exe = platform::current_executable();
  // A path with no parent part yields no directory, so the installer search skips this root
  // instead of resolving relative to an empty path.
  if (!exe || !exe.value().has_parent_path()) return std::nullopt;
  return exe.value().parent_path();
}

std::optional<fs::path> SystemRuntimeProbe::working_dir() { return platform::working_dir(); }

platform::MessageAnswer SystemRuntimeProbe::show_message(std::string_view title, std::string_view text,
                                                         platform::MessageButtons buttons) {
  return platform::show_message_box(title, text, buttons);
}

void SystemRuntimeProbe::launch_installer(const fs::path& installer) {
  platform::launch_elevated(installer, kInstallerParameters);
}

bool registry_reports_runtime(RuntimeProbe& probe) {
  for (const auto key : kRuntimeRegistryKeys) {
    // Each key in kRuntimeRegistryKeys is queried for its "pv" value in turn; the first key that
    // passes returns true without querying the rest.
    const auto run = probe.run_program("reg.exe", {"query", std::string(key), "/v", "pv"});
    // A program that cannot start, or a nonzero exit (key or value absent), moves on to the next
    // key.
    if (!run || run->exit_code != 0) continue;
    // The output is made valid UTF-8 and then lowercased for A-Z only, so "REG_SZ" matches in any
    // case while multibyte bytes stay untouched.
    std::string out = text::to_valid_utf8(run->out);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (out.find("reg_sz") != std::string::npos) return true;
  }
  return false;
}

bool scan_webview2_version_dirs(const fs::path& application_dir) {
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder count as "no runtime" instead of
  // throwing.
  fs::directory_iterator it(application_dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code exists_ec;
    // symlink_status looks at the name itself without following links, so an entry of any kind,
    // including a dangling link, counts; a failed status counts as absent.
    if (fs::exists(fs::symlink_status(it->path() / "msedgewebview2.exe", exists_ec))) return true;
  }
  return false;
}

bool folders_report_runtime(RuntimeProbe& probe) {
  for (const auto variable : kRuntimeFolderVariables) {
    // Unset variables are skipped; set ones are converted from UTF-8 before the subfolders are
    // joined on.
    const auto value = probe.environment(std::string(variable));
    if (!value) continue;
    if (scan_webview2_version_dirs(platform::path_from_utf8(*value) / "Microsoft" / "EdgeWebView" / "Application")) return true;
  }
  return false;
}

std::optional<fs::path> find_packaged_webview2_installer(RuntimeProbe& probe) {
  std::vector<fs::path> roots;
  // Executable folder first, then working folder; either may be missing, leaving fewer roots to
  // search.
  if (auto dir = probe.executable_dir()) roots.push_back(*dir);
  if (auto dir = probe.working_dir()) roots.push_back(*dir);
  for (const auto& root : roots) {
    // Three folders per root, tried in this order; the first existing candidate wins, so
    // exe/redist beats exe/VantorixFiles/redist and any folder under the working directory.
    for (const fs::path& folder : {root / "redist", root / "VantorixFiles" / "redist", root / "_up_" / "redist"}) {
      const fs::path candidate = folder / kInstallerFileName;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
  }
  return std::nullopt;
}

void launch_webview2_installer(RuntimeProbe& probe, const fs::path& installer) { probe.launch_installer(installer); }

std::string runtime_missing_text(bool installer_found) {
  // For true this gives the lead line, a blank line, then the install question.
  return std::string(kRuntimeMissingLead) + "\n\n" +
         std::string(installer_found ? kInstallerFoundQuestion : kInstallerMissingAdvice);
}

RuntimeCheck check_webview2_runtime(RuntimeProbe& probe) {
  // The tests short-circuit: the registry is queried only when the runtime is not linked, and the
  // folders are scanned only when the registry test also fails.
  if (probe.runtime_linked() || registry_reports_runtime(probe) || folders_report_runtime(probe)) {
    return RuntimeCheck::present;
  }
  const auto installer = find_packaged_webview2_installer(probe);
  if (installer) {
    const auto answer = probe.show_message(kRuntimeMissingTitle, runtime_missing_text(true),
                                           platform::MessageButtons::yes_no);
    // Any answer other than yes launches nothing; the result is missing either way, because the
    // user must reopen the program after installing.
    if (answer == platform::MessageAnswer::yes) launch_webview2_installer(probe, *installer);
  } else {
    probe.show_message(kRuntimeMissingTitle, runtime_missing_text(false), platform::MessageButtons::ok);
  }
  return RuntimeCheck::missing;
}

}  // namespace vantorix::startup
