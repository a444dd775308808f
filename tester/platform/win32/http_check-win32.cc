// http-check.exe URL...: fetches each URL in turn with the tester's HTTP
// client (one client, as the dialog has) and prints its work notifications
// and outcome, one per line. For the Wine tests of the client.
#include "win32.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "form_layout.h"
#include "http_client-win32.h"

int main(int argc, char** argv) {
  sondar::win32::WinHttpClient client(sondar::HttpSpec());
  client.SetOnWorkBegin([](sondar::platform::WorkMode, std::int64_t max) { std::printf("begin %" PRId64 "\n", max); });
  client.SetOnWork([](sondar::platform::WorkMode, std::int64_t count) { std::printf("work %" PRId64 "\n", count); });
  client.SetOnWorkEnd([](sondar::platform::WorkMode) { std::printf("end\n"); });
  for (int i = 1; i < argc; ++i) {
    std::string body;
    const bool ok = client.Get(argv[i], &body);
    std::printf("%s %zu\n", ok ? "ok" : "failed", body.size());
    std::fflush(stdout);
  }
  return 0;
}
