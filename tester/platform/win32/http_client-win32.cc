/*
 * Fetches one URL per Get call over a WinHTTP session that the constructor opens and later
 * requests share. Get splits the URL, sends the request and works out from the headers whether a
 * body length is declared; ReadBody then fills the caller's string and drives the work
 * notifications. Success needs both a whole body and a 2xx status, so *body may hold data even
 * when Get answers false. Connection and request close themselves on each return path, while the
 * session lives until the destructor.
 */
#include "http_client-win32.h"

#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "body_buffer.h"
#include "strings-win32.h"
#include "text/text.h"

namespace sondar::win32 {
namespace {

using platform::WorkMode;

// unique_ptr does not call its deleter for null, so the result of a failed open can go into a
// Handle and be tested afterwards.
struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, InternetCloser>;

// A response header as text, or nothing when the response has none.
bool QueryHeader(HINTERNET request, DWORD query, std::wstring* value) {
  DWORD size = 0;
  // Called without a buffer, this is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave the
  // needed size in bytes; another error, such as a missing header, means there is no value.
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  // The size here is in bytes and includes the terminator: "1024" needs 10 bytes, and 10 / 2 + 1
  // gives room for six characters.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return false;
  // After success the size no longer includes the terminator, so 8 bytes give the four characters
  // of "1024".
  value->assign(buffer.data(), size / sizeof(wchar_t));
  return true;
}

// A Content-Length value as a number, or -1 when it is not one.
std::int64_t ParseLength(const std::wstring& text) {
  return parse_decimal<std::int64_t>(trim(Narrow(text))).value_or(-1);
}

}  // namespace

// A failed open leaves session_ null, and Get then answers false at once. A block size of zero or
// less falls back to 32768, since ReadBody allocates its buffer from it.
WinHttpClient::WinHttpClient(const platform::HttpClientSpec& layout)
    : accept_(Widen(layout.accept)), block_size_(layout.block_size > 0 ? layout.block_size : 32768) {
  session_ = WinHttpOpen(Widen(layout.user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session_) return;
  // 0 means "no limit" for resolving, connecting, sending and receiving.
  WinHttpSetTimeouts(session_, 0, 0, 0, 0);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (!layout.allow_cookies) {
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(session_, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
  }
}

WinHttpClient::~WinHttpClient() {
  if (session_) WinHttpCloseHandle(session_);
}

bool WinHttpClient::Get(const std::string& url, std::string* body) {
  body->clear();
  if (!session_) return false;
  std::wstring wide_url = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer makes WinHttpCrackUrl point into wide_url instead of
  // copying. So wide_url must outlive parts, and the pieces have to be taken by length, as they
  // are not terminated one by one.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return false;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info starts at the '?', so "/a" and "?b=1" are joined again to "/a?b=1".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
  if (!connection) return false;
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return false;
  const std::wstring headers = L"Accept: " + accept_ + L"\r\n";
  WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(-1L),
                           WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return false;
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return false;

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return false;
  std::wstring length_text;
  std::int64_t declared = -1;
  if (QueryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, &length_text)) declared = ParseLength(length_text);
  // A chunked body declares no length, whatever else the headers say.
  std::wstring encoding;
  if (QueryHeader(request.get(), WINHTTP_QUERY_TRANSFER_ENCODING, &encoding) && !encoding.empty()) declared = -1;

  // Error statuses and redirects still have their body read, then fail.
  const bool body_whole = ReadBody(request.get(), declared < 0 ? 0 : declared, declared >= 0, body);
  return body_whole && status >= 200 && status < 300;
}

bool WinHttpClient::ReadBody(HINTERNET request, std::int64_t declared, bool length_declared, std::string* body) {
  WorkProgress progress(handlers_, block_size_);
  ReserveBody(body, length_declared ? declared : -1);
  progress.Begin(length_declared ? declared : -1);
  bool whole = true;
  std::vector<char> buffer(static_cast<size_t>(block_size_));
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      whole = false;
      break;
    }
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    AppendBody(body, buffer.data(), got);
    progress.Add(got);
  }
  // A connection that ends before the declared length is a broken transfer.
  if (length_declared && progress.total() < declared) whole = false;
  // Reached after a failed read too, so each Begin is matched by a Finish.
  progress.Finish();
  return whole;
}

}  // namespace sondar::win32
