// The tester's HTTP client on WinHTTP, in its synchronous mode: every call
// blocks the calling (UI) thread, and the work notifications are made on it.
#pragma once

#include "win32.h"
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "work_progress.h"

namespace sondar::win32 {

class WinHttpClient : public HttpClientWithHandlers {
 public:
  /// One WinHTTP session for the client's life: its cookies stay in memory
  /// and go with later requests; no proxy, no redirects, no time limits.
  explicit WinHttpClient(const platform::HttpClientSpec& layout);
  ~WinHttpClient() override;
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  bool Get(const std::string& url, std::string* body) override;

 private:
  /// Reads the whole response body of request into *body with the work
  /// notifications; answers whether it arrived whole.
  bool ReadBody(HINTERNET request, std::int64_t declared, bool length_declared, std::string* body);

  std::wstring accept_;
  int block_size_;
  HINTERNET session_ = nullptr;
};

}  // namespace sondar::win32
