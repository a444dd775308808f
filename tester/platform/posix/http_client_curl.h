// The dialog's HTTP client on libcurl.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "work_progress.h"

typedef void CURL;
struct curl_slist;

namespace sondar::posix {

/// One easy handle for the client's life, so its cookie store and
/// connections carry over from one download to the next.
class CurlHttpClient : public HttpClientWithHandlers {
 public:
  explicit CurlHttpClient(const platform::HttpClientSpec& layout);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  bool Get(const std::string& url, std::string* body) override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  bool HeadersDone();
  bool Body(const char* data, size_t size);
  /// Runs a step of the notifications; a handler's exception stops the
  /// transfer and is rethrown once it is over.
  bool Report(const std::function<void()>& step);

  platform::HttpClientSpec spec_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;

  // State of the transfer in progress.
  std::string* body_ = nullptr;
  WorkProgress* progress_ = nullptr;
  std::exception_ptr failure_;  // thrown by a handler, rethrown after the transfer
};

}  // namespace sondar::posix
