/*
 * Renders the daemon's own state as Prometheus text: build, process, certificate and last reload.
 * render_service_metrics appends to one string from top to bottom, mostly through single, which
 * writes a family's header and its one sample together. The process figures come from /proc as
 * optionals, and an empty one leaves its families off the page instead of showing a false zero.
 * The certificate and reload values are atomics, loaded afresh for each page.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace mirror {
namespace {

// The name and help text go out unescaped, so neither may hold a line break. Call it once per
// family, before the family's first sample.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A sample value: integers without a fraction, a timestamp to the
// millisecond, and no binary noise past that.
std::string number(double v) {
  char text[64];
  // Fifteen significant digits cover a timestamp with milliseconds: 1797579790.896 needs thirteen.
  // Seventeen would bring out the binary rounding.
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

void single(std::string& out, const char* name, const char* type, const char* help, double value) {
  family(out, name, type, help);
  out += name;
  out += ' ';
  out += number(value);
  out += '\n';
}

struct ProcessFigures {
  double cpu_seconds;
  double resident_bytes;
};

// From /proc/self/stat: utime and stime (fields 14 and 15) and rss (24), counted
// after the command name, which is in parentheses and may hold anything.
std::optional<ProcessFigures> read_proc_stat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end finds the parenthesis that closes the name even when the name is "a)
  // b".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  long long rss = 0;
  for (int n = 3; fields >> field; ++n) {  // the state is field 3
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
    // The last field needed, so the loop ends here; a shorter text falls through to nullopt.
    if (n == 24) {
      rss = std::stoll(field);
      long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
      if (ticks <= 0 || page <= 0) return std::nullopt;
      // With 100 ticks a second, utime 200 and stime 50 give 2.5 seconds. rss counts pages, hence
      // the multiplication.
      return ProcessFigures{static_cast<double>(utime + stime) / static_cast<double>(ticks),
                            static_cast<double>(rss) * static_cast<double>(page)};
    }
  }
  return std::nullopt;
}

std::optional<size_t> count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  size_t n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  // opendir holds a descriptor of its own, which the listing includes: four entries mean three
  // others.
  return n - 1;  // not the one reading the directory
}

}  // namespace

double unix_seconds() {
  using namespace std::chrono;
  // Counting whole milliseconds first cuts off finer digits, so 1797579790896 becomes
  // 1797579790.896.
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000;
}

std::string render_service_metrics(const ServiceFigures& f, const char* version) {
  std::string out;
  family(out, "kelvaro_build_info", "gauge", "The daemon's version; always 1.");
  out += "kelvaro_build_info{version=\"";
  out += version;
  out += "\"} 1\n";
  single(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
         f.start_time);
  if (auto p = read_proc_stat()) {
    single(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           p->cpu_seconds);
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p->resident_bytes);
  }
  if (auto fds = count_open_fds())
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(*fds));
  // Zero stands for no TLS, and then even the HELP and TYPE lines are left out.
  if (auto not_after = f.certificate_not_after.load(std::memory_order_relaxed))
    single(out, "kelvaro_tls_certificate_not_after_timestamp_seconds", "gauge",
           "When the TLS certificate in use expires, in seconds since the Unix epoch.", static_cast<double>(not_after));
  single(out, "kelvaro_reload_success", "gauge",
         "Whether the last reload (SIGHUP, or the start) succeeded: 1, or 0 when it failed.",
         f.reload_success.load(std::memory_order_relaxed) ? 1 : 0);
  single(out, "kelvaro_reload_timestamp_seconds", "gauge",
         "When the last reload (SIGHUP, or the start) happened, in seconds since the Unix epoch.",
         f.reload_time.load(std::memory_order_relaxed));
  return out;
}

}  // namespace mirror
