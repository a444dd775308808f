// The tester's operating-system operations on Windows.
#pragma once

#include "win32.h"

#include <functional>

#include "platform/platform.h"

namespace sondar::win32 {

class Win32System : public platform::System {
 public:
  /// app_window: owner of the probe's launch (the application object's own
  /// window); dialog_window: owner of the web pages opened from the dialog.
  /// Both are asked for when needed, since they are created after this object.
  Win32System(std::function<HWND()> app_window, std::function<HWND()> dialog_window);

  std::string TempDir() override;
  bool DeleteFile(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  std::string_view Resource(const std::string& name) override;
  void WriteFile(const std::string& path, std::string_view bytes) override;
  platform::ProcessHandle Launch(const std::string& file, const std::string& params) override;
  std::uint32_t ExitStatus(platform::ProcessHandle process) override;
  void Release(platform::ProcessHandle process) override;
  std::optional<std::string> LocalAddress() override;
  void OpenUrl(const std::string& url) override;
  std::int64_t NowMs() override;
  std::unique_ptr<platform::HttpClient> CreateHttpClient(const platform::HttpClientSpec& layout) override;

 private:
  std::function<HWND()> app_window_;
  std::function<HWND()> dialog_window_;
};

}  // namespace sondar::win32
