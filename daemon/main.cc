// kelvaro-daemon: answers every SIP INVITE with the request as it arrived,
// Base64-encoded in two SIP responses, over UDP and TCP on one or more ports.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include <asio.hpp>

#include "server.h"

namespace {

const char* const USAGE =
    "Usage: kelvaro-daemon [--address ADDR] [--port PORT] [--idle-timeout SECONDS]\n"
    "\n"
    "Mirrors SIP INVITE requests for the kelvaro SIP ALG probe over UDP and TCP.\n"
    "\n"
    "  --address ADDR          address to listen on (default 0.0.0.0)\n"
    "  --port PORT             UDP and TCP port (default 5060; 0 picks a free one);\n"
    "                          give it again to listen on several ports\n"
    "  --idle-timeout SECONDS  close TCP clients that have not sent a whole request\n"
    "                          within this time (default 5)\n"
    "  -h, --help              show this text\n"
    "\n"
    "Runs in the foreground until SIGINT or SIGTERM; logs one line per probe.\n";

int usage_error(const std::string& message) {
  std::cerr << "kelvaro-daemon: " << message << "\n" << "Try 'kelvaro-daemon --help'.\n";
  return 2;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= max;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  mirror::ServerOptions options;
  options.ports.clear();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (arg == "--address") {
      if (!value(v)) return usage_error("--address needs a value");
      std::error_code ec;
      asio::ip::make_address(v, ec);
      if (ec) return usage_error("not an IP address: " + v);
      options.address = v;
    } else if (arg == "--port") {
      if (!value(v) || !parse_number(v, 65535, n)) return usage_error("--port needs a number from 0 to 65535");
      options.ports.push_back(static_cast<unsigned short>(n));
    } else if (arg == "--idle-timeout") {
      if (!value(v) || !parse_number(v, 3600, n) || n == 0)
        return usage_error("--idle-timeout needs a number of seconds from 1 to 3600");
      options.idle_timeout = std::chrono::seconds(n);
    } else {
      return usage_error("unknown option: " + arg);
    }
  }

  if (options.ports.empty()) options.ports.push_back(5060);
  asio::io_context io;
  std::unique_ptr<mirror::Server> server;
  try {
    server = std::make_unique<mirror::Server>(io, options, [](const std::string& line) {
      std::cout << timestamp() << " " << line << "\n" << std::flush;
    });
  } catch (const std::system_error& e) {
    std::cerr << "kelvaro-daemon: cannot listen on " << options.address << ": "
              << e.code().message() << "\n";
    return 2;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    server->stop();
    io.stop();
  });
  server->start();
  for (unsigned short port : server->ports()) std::cout << "listening on " << options.address << ":" << port << "\n";
  std::cout << std::flush;
  io.run();
  std::cout << timestamp() << " stopped" << std::endl;
  return 0;
}
