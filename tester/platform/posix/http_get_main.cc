// sondar-http-get: downloads a URL into memory with the tester's libcurl
// client, as the dialog's speed test does, and prints what it got:
//
//   sondar-http-get URL
//   bytes 268435456 seconds 0.1234 bytes_per_second 2175...
//
// The time is the whole Get (connection, headers and body), as curl's own
// time_total, so scripts/bench-tester can set the two side by side. Exit
// status 1 when the download fails, 2 on a bad command line.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "form_layout.h"
#include "platform/posix/http_client_curl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  try {
    sondar::posix::CurlHttpClient client(sondar::HttpSpec());
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = client.Get(argv[1], &body);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "sondar-http-get: the download of %s failed\n", argv[1]);
      return 1;
    }
    std::printf("bytes %zu seconds %.6f bytes_per_second %.0f\n", body.size(), took.count(),
                took.count() > 0 ? static_cast<double>(body.size()) / took.count() : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sondar-http-get: %s\n", e.what());
    return 1;
  }
}
