// libFuzzer harness: assemble() over both framings, the mirror responses of
// whatever it accepts (and the health answer to an OPTIONS), the refusal of whatever it does not, and the stream
// handler's loop over pipelined requests. Checks that the mirror gives the
// request back byte for byte and that nothing leaves the limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assemble.h"
#include "counters.h"
#include "health_answer.h"
#include "log_sink.h"
#include "mirror.h"
#include "mirror_wire/mirror_wire.h"
#include "request_handler.h"

namespace {

namespace wire = sondar::mirror_wire;

struct NoLog : mirror::LogSink {
  void write(std::string_view) override {}
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  check(end != std::string::npos);
  return response.substr(end + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace mirror;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const RequestLimits limits{1024, 512};
  const Source source{wire::UDP, "2001:db8::7", 65535};
  for (Framing framing : {Framing::Stream, Framing::Datagram}) {
    Assembled a = assemble(bytes, limits, framing);
    if (auto* request = std::get_if<assembled::Complete>(&a)) {
      check(request->consumed <= size && request->head.data() == bytes.data());
      check(request->body.data() == bytes.data() + request->head.size());
      check(request->head.size() <= limits.max_header && request->body.size() <= limits.max_body);
      check(request->head.substr(request->head.size() - 4) == "\r\n\r\n");
      auto [first, second] = mirror_responses(request->head, request->body, source);
      check(wire::status_code_of(first) == wire::HEAD_STATUS.code &&
            wire::status_code_of(second) == wire::BODY_STATUS.code);
      check(first.find("\r\n" + std::string(wire::SERVER_LINE) + std::string(wire::SOURCE_HEADER) + ": ") !=
            std::string::npos);
      std::string mirrored = wire::part_of(body_of(first)) + wire::part_of(body_of(second));
      check(mirrored.size() == request->head.size() + request->body.size());
      check(mirrored == bytes.substr(0, mirrored.size()));
      if (request->options) {
        std::string health;
        check(append_health_answer(health, request->head, source) <= health_answer_bound(request->head.size()));
        check(health.rfind("SIP/2.0 200 OK\r\n", 0) == 0 && health.find("\r\n\r\n") == health.size() - 4);
      }
    } else if (auto* bad = std::get_if<assembled::Bad>(&a)) {
      check(make_response(400, "Bad Request", bad->head, "", source).rfind("SIP/2.0 400 ", 0) == 0);
    }
  }
  // The first line as a Via line, whatever it holds.
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  std::string via = via_with_source(line, source);
  check(line.find(':') == std::string_view::npos ? via == line
                                                 : via.find(";received=2001:db8::7") != std::string::npos);

  Counters counters;
  NoLog log;
  RequestHandler handler(limits, counters, log);
  std::string out;
  size_t granted = 0;  // the byte cap trusts these bounds: answers never outgrow them
  // Decrypted TLS bytes take the same framing; the last input byte picks the transport.
  const bool tls = size > 0 && (data[size - 1] & 1);
  auto result = handler.on_stream(
      bytes, asio::ip::make_address("192.0.2.1"), 5060, out,
      [&](size_t n) {
        granted += n;
        return true;
      },
      tls);
  check(result.consumed <= size && out.size() <= granted);
  check(counters.probes_served_tcp.load() + counters.probes_served_tls.load() == 0 || !out.empty());
  check(tls ? counters.probes_served_tcp.load() == 0 : counters.probes_served_tls.load() == 0);
  return 0;
}
