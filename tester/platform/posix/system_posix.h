// The tester's operating-system operations on POSIX systems.
#pragma once

#include <sys/types.h>

#include <map>
#include <span>
#include <string>

#include "embedded_resources.h"
#include "platform/platform.h"

namespace sondar::posix {

class PosixSystem : public platform::System {
 public:
  /// resources: what Resource() finds; temp_base: where the private
  /// temporary directory is made (tests pass their own).
  explicit PosixSystem(std::span<const EmbeddedResource> resources = {}, std::string temp_base = "/tmp");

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
  std::span<const EmbeddedResource> resources_;
  std::string temp_base_;
  std::string temp_dir_;                       // without trailing '/'
  std::map<pid_t, std::uint32_t> exit_codes_;  // children already reaped
};

/// Whether path is a real directory (not a link), owned by this user and
/// closed to everyone else.
bool IsPrivateDirectory(const std::string& path);

}  // namespace sondar::posix
