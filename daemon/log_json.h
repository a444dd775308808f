#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "log_sink.h"
#include "self_check.h"

namespace mirror {

/// How the daemon writes its log: lines for people, or JSON for a log pipeline.
enum class LogFormat { Text, Json };

/// The facts of one log line about a request, whatever the format.
struct ProbeFacts {
  std::string_view transport;  // "udp", "tcp" or "tls"
  std::string_view address;    // empty: the source is left out of the line
  unsigned short port = 0;
  size_t bytes = 0;                  // served: the request's size
  const SelfCheck* check = nullptr;  // served: the verdict; nullptr when refused
  std::string_view refused;          // refused: why
};

/// One JSON object (no line feed) appended to `out`: "time", "transport",
/// "address" and "port" (when the address is given), then "bytes", "verdict"
/// and, for a changed request, "findings"; or "refused" with its reason.
void append_json(std::string& out, const ProbeFacts& facts);

/// Hands every line to `next` as a JSON object: lines that are one already
/// pass as they are, the daemon's other lines ("listening on ...", counts of
/// what was not served) become {"time": ..., "message": ...}, their leading
/// time stamp, if any, moved to "time". Under journald a line keeps its
/// "<N>" priority in front of the object, as `next`'s style asks.
class JsonLines : public LogSink {
 public:
  explicit JsonLines(LogSink& next) : LogSink(next.style()), next_(next) {}
  void write(std::string_view line) override;

 private:
  LogSink& next_;
};

}  // namespace mirror
