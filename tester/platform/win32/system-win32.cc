/*
 * Carries out the tester's file, resource, process, address and clock operations with Win32 calls,
 * converting UTF-8 text on the way in and out. Resource and WriteFile report failure by throwing
 * std::runtime_error, while operations such as TempDir, Launch and LocalAddress answer an empty
 * string, kNoProcess or nullopt. A handle from Launch stays open until it is passed to Release,
 * and ExitStatus must be asked before that.
 */
#include "system-win32.h"

#include <shellapi.h>

#include <stdexcept>
#include <utility>

#include "http_client-win32.h"
#include "strings-win32.h"

namespace sondar::win32 {

Win32System::Win32System(std::function<HWND()> app_window, std::function<HWND()> dialog_window)
    : app_window_(std::move(app_window)), dialog_window_(std::move(dialog_window)) {}

std::string Win32System::TempDir() {
  wchar_t buffer[MAX_PATH + 1] = {};  // room for 260 characters, as the probe path expects
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, and the buffer holds no usable path.
  if (n == 0 || n > MAX_PATH) return {};
  return Narrow(std::wstring_view(buffer, n));
}

bool Win32System::DeleteFile(const std::string& path) { return ::DeleteFileW(Widen(path).c_str()) != 0; }

bool Win32System::FileExists(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The attributes describe a link itself, not its target, so only a reparse point needs the open
  // below, which follows it.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link counts only when what it points to exists.
  HANDLE target = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return false;
  CloseHandle(target);
  return true;
}

std::string_view Win32System::Resource(const std::string& name) {
  // FindResource matches names without regard to letter case.
  HRSRC found = FindResourceW(nullptr, Widen(name).c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) throw std::runtime_error("Resource " + name + " not found");
  // The view points straight into the loaded executable: nothing is copied, and the caller has
  // nothing to free.
  return {static_cast<const char*>(data), SizeofResource(nullptr, found)};
}

void Win32System::WriteFile(const std::string& path, std::string_view bytes) {
  HANDLE file =
      CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Cannot create file \"" + path + "\". " + ErrorText(GetLastError()));
  size_t done = 0;
  DWORD error = 0;
  while (done < bytes.size()) {
    // Pieces of at most 1 MiB keep the count within a DWORD whatever the total; 2.5 MiB goes out
    // as 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      // Saved before CloseHandle, which may change the last error.
      error = GetLastError();
      break;
    }
    done += written;
  }
  CloseHandle(file);
  if (done < bytes.size()) throw std::runtime_error("Stream write error. " + ErrorText(error));
}

platform::ProcessHandle Win32System::Launch(const std::string& file, const std::string& params) {
  const std::wstring wide_file = Widen(file);
  const std::wstring wide_params = Widen(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Only the flag that keeps the process handle: the shell's own error
  // messages are not suppressed.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = app_window_ ? app_window_() : nullptr;
  info.lpFile = wide_file.c_str();
  info.lpParameters = wide_params.c_str();
  info.nShow = SW_HIDE;
  // The shell can succeed without starting a process of its own, for instance by handing the file
  // to a running one. There is then no handle to wait on, and the caller gets the same answer as
  // for a failure.
  if (!ShellExecuteExW(&info) || !info.hProcess) return platform::kNoProcess;
  return reinterpret_cast<platform::ProcessHandle>(info.hProcess);
}

std::uint32_t Win32System::ExitStatus(platform::ProcessHandle process) {
  DWORD code = 0;
  // A process that is still running gives STILL_ACTIVE (259), whereas 0xFFFFFFFF is the answer
  // when the query itself fails.
  if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code)) return 0xFFFFFFFFu;
  return code;
}

void Win32System::Release(platform::ProcessHandle process) {
  if (process != platform::kNoProcess) CloseHandle(reinterpret_cast<HANDLE>(process));
}

std::optional<std::string> Win32System::LocalAddress() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return std::nullopt;
  std::optional<std::string> address;
  char name[256] = {};
  if (gethostname(name, sizeof name) == 0) {
    const hostent* host = gethostbyname(name);
    // Only the first IPv4 address is taken, even when the machine has several.
    if (host && host->h_addrtype == AF_INET && host->h_addr_list && host->h_addr_list[0]) {
      in_addr first;
      memcpy(&first, host->h_addr_list[0], sizeof first);
      // inet_ntoa answers a buffer that Winsock owns, so the text is copied into address before
      // WSACleanup.
      if (const char* text = inet_ntoa(first)) address = text;
    }
  }
  WSACleanup();  // after every successful start-up, whatever failed since
  return address;
}

void Win32System::OpenUrl(const std::string& url) {
  ShellExecuteW(dialog_window_ ? dialog_window_() : nullptr, L"open", Widen(url).c_str(), nullptr, nullptr,
                SW_SHOWNORMAL);
}

std::int64_t Win32System::NowMs() {
  // Only differences are used: a clock that a time step cannot move.
  return static_cast<std::int64_t>(GetTickCount64());
}

std::unique_ptr<platform::HttpClient> Win32System::CreateHttpClient(const platform::HttpClientSpec& layout) {
  return std::make_unique<WinHttpClient>(layout);
}

}  // namespace sondar::win32
