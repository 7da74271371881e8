#pragma once
// Makes sure the web view runtime is installed before anything else happens. When it is
// missing, the user is told in a message box, offered the offline installer when the
// package holds one, and the process ends with exit code 0.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vantorix::startup {

inline constexpr std::string_view kRuntimeMissingTitle = "Vantorix 启动环境缺失";
inline constexpr std::string_view kRuntimeMissingLead =
    "当前系统缺少 Microsoft Edge WebView2 Runtime，启动器界面可能白屏或无法打开。";
inline constexpr std::string_view kInstallerFoundQuestion =
    "已在离线包中找到 WebView2 安装器。是否现在安装？安装完成后请重新打开 Vantorix。";
inline constexpr std::string_view kInstallerMissingAdvice =
    "请安装 Microsoft Edge WebView2 Evergreen Runtime 后重新打开 Vantorix。"
    "离线交付包应包含 redist\\MicrosoftEdgeWebView2RuntimeInstallerX64.exe。";
inline constexpr std::string_view kInstallerFileName = "MicrosoftEdgeWebView2RuntimeInstallerX64.exe";
inline constexpr std::string_view kInstallerParameters = "/silent /install";

// The registry keys whose "pv" value marks an installed runtime, in the order tried.
inline constexpr std::string_view kRuntimeRegistryKeys[] = {
    "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
};
// The variables naming the folders under which the runtime may be installed, in order.
inline constexpr std::string_view kRuntimeFolderVariables[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};

// What the check needs of the system.
class RuntimeProbe {
 public:
  virtual ~RuntimeProbe() = default;
  // The runtime is part of the executable itself (nothing to look for).
  virtual bool runtime_linked() = 0;
  // Runs a program to its end; none when it cannot be started.
  virtual std::optional<platform::CapturedRun> run_program(const std::string& program,
                                                           const std::vector<std::string>& args) = 0;
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  virtual std::optional<std::filesystem::path> executable_dir() = 0;
  virtual std::optional<std::filesystem::path> working_dir() = 0;
  virtual platform::MessageAnswer show_message(std::string_view title, std::string_view text,
                                               platform::MessageButtons buttons) = 0;
  // Starts the installer elevated, without waiting; the outcome is ignored.
  virtual void launch_installer(const std::filesystem::path& installer) = 0;
};

// The probe over the running system.
class SystemRuntimeProbe : public RuntimeProbe {
 public:
  bool runtime_linked() override;
  std::optional<platform::CapturedRun> run_program(const std::string& program,
                                                   const std::vector<std::string>& args) override;
  std::optional<std::string> environment(const std::string& name) override;
  std::optional<std::filesystem::path> executable_dir() override;
  std::optional<std::filesystem::path> working_dir() override;
  platform::MessageAnswer show_message(std::string_view title, std::string_view text,
                                       platform::MessageButtons buttons) override;
  void launch_installer(const std::filesystem::path& installer) override;
};

// Registry test through "reg.exe": some key's query exits with 0 and prints REG_SZ.
bool registry_reports_runtime(RuntimeProbe& probe);
// Folder test of one install location: some entry of `application_dir` holds
// "msedgewebview2.exe" (of any kind). A folder that cannot be listed holds nothing.
bool scan_webview2_version_dirs(const std::filesystem::path& application_dir);
// Folder test under each set variable's "Microsoft/EdgeWebView/Application".
bool folders_report_runtime(RuntimeProbe& probe);
// The first offline installer under the executable's folder, then the working folder.
std::optional<std::filesystem::path> find_packaged_webview2_installer(RuntimeProbe& probe);
// Starts the installer elevated with "/silent /install".
void launch_webview2_installer(RuntimeProbe& probe, const std::filesystem::path& installer);

enum class RuntimeCheck { present, missing };
// The whole check. When the runtime is missing the user has been told (and the installer
// started when asked); the caller then ends the process with exit code 0.
RuntimeCheck check_webview2_runtime(RuntimeProbe& probe);

// The message box text for the two variants.
std::string runtime_missing_text(bool installer_found);

}  // namespace vantorix::startup
