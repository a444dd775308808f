/*
 * Downloads a URL into the caller's string through one libcurl easy handle and reports progress to
 * the handlers on the way. Get points body_ and progress_ at the current download and runs the
 * transfer; libcurl then calls OnHeader and OnBody, which reach HeadersDone and Body through the
 * self pointer. These use both pointers unchecked, so they may run only inside Get. Report catches
 * what a handler throws and keeps it in failure_ for Get to rethrow, so that it does not unwind
 * through libcurl's C code.
 */
#include "http_client_curl.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "body_buffer.h"

namespace sondar::posix {
namespace {

using platform::WorkMode;

// If the initialisation throws, call_once does not count it as done, and the next client tries
// again.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

// No time limit of our own: a connection attempt lasts as long as the system
// allows. libcurl has no "never", and 0 would mean its 300 s default.
constexpr long kNoConnectLimitSeconds = 10L * 365 * 24 * 3600;

}  // namespace

CurlHttpClient::CurlHttpClient(const platform::HttpClientSpec& layout) : spec_(layout) {
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("libcurl cannot create a transfer");
  // libcurl does not copy this list, so it has to live as long as the handle uses it.
  headers_ = curl_slist_append(nullptr, (std::string("Accept: ") + spec_.accept).c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_USERAGENT, spec_.user_agent);
  // A 3xx answer is therefore final, and Get returns false for it.
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_PROXY, "");  // no proxy, not even from the environment
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, kNoConnectLimitSeconds);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlHttpClient::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlHttpClient::OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  if (spec_.allow_cookies) curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // in memory only
}

CurlHttpClient::~CurlHttpClient() {
  // The handle goes first because it still refers to the header list.
  curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

bool CurlHttpClient::Get(const std::string& url, std::string* body) {
  body_ = body;
  body_->clear();
  failure_ = nullptr;
  WorkProgress progress(handlers_, spec_.block_size);
  progress_ = &progress;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = curl_easy_perform(curl_);
  progress_ = nullptr;
  body_ = nullptr;

  // The body has ended, completely or not.
  Report([&] { progress.Finish(); });
  // A handler's exception comes before rc, which would show only the aborted transfer. The
  // exchange leaves failure_ empty.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  if (rc != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

bool CurlHttpClient::Report(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (...) {
    // The first exception wins: Finish still runs after a failed step and its handler may throw
    // too.
    if (!failure_) failure_ = std::current_exception();
    return false;
  }
}

size_t CurlHttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  // libcurl passes one complete header line per call, so a bare line break marks the end of a
  // block.
  if (line != "\r\n" && line != "\n") return n;
  // Returning a count other than n makes libcurl abort the transfer.
  return static_cast<CurlHttpClient*>(self)->HeadersDone() ? n : 0;
}

size_t CurlHttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  return static_cast<CurlHttpClient*>(self)->Body(data, n) ? n : 0;
}

// Called at the blank line after each header block; interim (1xx) blocks
// come before the final one and carry no body.
bool CurlHttpClient::HeadersDone() {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;
  // libcurl gives -1 when the length is unknown, as with a chunked body.
  curl_off_t declared = -1;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  ReserveBody(body_, declared);
  return Report([&] { progress_->Begin(declared); });
}

bool CurlHttpClient::Body(const char* data, size_t size) {
  // Appended before the count is reported, so these bytes stay in the body even if the handler
  // throws.
  AppendBody(body_, data, size);
  return Report([&] { progress_->Add(size); });
}

}  // namespace sondar::posix
