#include "process_metrics.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "counters.h"

namespace mirror {
namespace {

// The whole page a scrape gets: every family has its HELP and TYPE before
// its first sample and nowhere else, so that no name is announced twice.
TEST(ServiceMetricsTest, EveryFamilyHasHelpAndTypeOnce) {
  ServiceFigures f;
  f.start_time = 1797579790.896;
  f.reload_time = 1797579800.5;
  f.reload_success = false;
  f.certificate_not_after = 1800000000;
  std::istringstream page(render_metrics(Counters{}.snapshot()) + render_service_metrics(f, "1.2.3"));
  std::map<std::string, std::string> type, help;
  std::map<std::string, std::string> value;
  for (std::string line; std::getline(page, line);) {
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    if (first == "#") {
      words >> rest >> name;
      auto& seen = rest == "TYPE" ? type : help;
      EXPECT_FALSE(seen.count(name)) << "twice: " << line;
      std::getline(words >> std::ws, seen[name]);
      continue;
    }
    std::string family = first.substr(0, first.find('{'));
    EXPECT_TRUE(type.count(family) && help.count(family)) << "no HELP/TYPE before " << line;
    words >> value[first];
  }
  EXPECT_EQ(value["kelvaro_build_info{version=\"1.2.3\"}"], "1");
  EXPECT_EQ(value["process_start_time_seconds"], "1797579790.896");
  EXPECT_EQ(value["kelvaro_tls_certificate_not_after_timestamp_seconds"], "1800000000");
  EXPECT_EQ(value["kelvaro_reload_success"], "0");
  EXPECT_EQ(value["kelvaro_reload_timestamp_seconds"], "1797579800.5");
  EXPECT_EQ(type["process_cpu_seconds_total"], "counter");
#ifdef __linux__
  // Read from /proc/self: this test's own process has memory and descriptors
  // (its CPU time may still be under one clock tick).
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds"})
    EXPECT_GT(std::stod(value.at(name)), 0) << name;
  EXPECT_GE(std::stod(value.at("process_cpu_seconds_total")), 0);
#endif
}

TEST(ServiceMetricsTest, NoCertificateNoExpiry) {
  EXPECT_EQ(render_service_metrics(ServiceFigures{}, "1").find("certificate"), std::string::npos);
}

}  // namespace
}  // namespace mirror
