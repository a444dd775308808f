#include "system_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "command_line.h"
#include "http_client_curl.h"

extern char** environ;

namespace sondar::posix {
namespace {

std::string ErrorText(int err) { return strerror(err); }

// Runs argv with standard input and output on /dev/null, like a program
// started with a hidden window: its console output goes nowhere.
pid_t SpawnQuiet(const std::string& file, const std::vector<std::string>& args, bool search_path) {
  std::vector<char*> argv;
  std::string argv0 = file;
  argv.push_back(argv0.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = search_path ? posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), environ)
                             : posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child we no longer ask about, so it leaves no zombie behind.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::uint32_t StatusToCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

}  // namespace

bool IsPrivateDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

PosixSystem::PosixSystem(std::span<const EmbeddedResource> resources, std::string temp_base)
    : resources_(resources), temp_base_(std::move(temp_base)) {}

// The probe is executed from this directory, so a shared /tmp would let
// another user plant the file we run. Checked on every call, since the
// directory could be changed behind our back between runs.
std::string PosixSystem::TempDir() {
  if (!temp_dir_.empty() && IsPrivateDirectory(temp_dir_)) return temp_dir_ + "/";
  const std::string preferred = temp_base_ + "/sondar-" + std::to_string(geteuid());
  if (mkdir(preferred.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create directory \"" + preferred + "\". " + ErrorText(errno));
  if (IsPrivateDirectory(preferred)) {
    temp_dir_ = preferred;
    return temp_dir_ + "/";
  }
  // The name is taken by something we cannot trust: use a fresh directory.
  std::string pattern = preferred + "-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("Cannot create directory \"" + pattern + "\". " + ErrorText(errno));
  if (!IsPrivateDirectory(pattern)) throw std::runtime_error("Directory \"" + pattern + "\" is not private.");
  temp_dir_ = pattern;
  return temp_dir_ + "/";
}

bool PosixSystem::DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// A directory is not a file, as for the Windows class library.
bool PosixSystem::FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string_view PosixSystem::Resource(const std::string& name) {
  if (const EmbeddedResource* r = FindResource(resources_, name)) return r->bytes;
  throw std::runtime_error("Resource " + name + " not found");
}

void PosixSystem::WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + path + "\". " + ErrorText(errno));
  int err = 0;
  if (fchmod(fd, 0700) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::runtime_error("Cannot write file \"" + path + "\". " + ErrorText(err));
}

platform::ProcessHandle PosixSystem::Launch(const std::string& file, const std::string& params) {
  const pid_t pid = SpawnQuiet(file, SplitParameters(params), false);
  return pid > 0 ? static_cast<platform::ProcessHandle>(pid) : platform::kNoProcess;
}

std::uint32_t PosixSystem::ExitStatus(platform::ProcessHandle process) {
  const auto pid = static_cast<pid_t>(process);
  if (auto it = exit_codes_.find(pid); it != exit_codes_.end()) return it->second;
  int status = 0;
  pid_t r;
  do r = waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return platform::kStillActive;
  // A handle we cannot wait for reads as a failed process, never as running.
  const std::uint32_t code = r == pid ? StatusToCode(status) : 255u;
  exit_codes_[pid] = code;
  return code;
}

void PosixSystem::Release(platform::ProcessHandle process) {
  const auto pid = static_cast<pid_t>(process);
  // One that still runs (the dialog was closed during the wait) goes on
  // running; it is waited for when it ends.
  if (exit_codes_.erase(pid) == 0 && pid > 0) ReapInBackground(pid);
}

std::optional<std::string> PosixSystem::LocalAddress() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<std::string> result;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) result = text;
  freeaddrinfo(list);
  return result;
}

void PosixSystem::OpenUrl(const std::string& url) {
  const pid_t pid = SpawnQuiet("xdg-open", {url}, true);
  if (pid <= 0) return;  // no opener: nothing is shown, as with no browser
  ReapInBackground(pid);
}

std::int64_t PosixSystem::NowMs() {
  // Only differences are used: a clock that a time step cannot move.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::unique_ptr<platform::HttpClient> PosixSystem::CreateHttpClient(const platform::HttpClientSpec& layout) {
  return std::make_unique<CurlHttpClient>(layout);
}

}  // namespace sondar::posix
