// Feeds arbitrary bytes as the daemon's answer: they are written into a
// loopback TCP connection whose sending side then ends the stream, and the
// probe's own reader takes them apart. Every byte is there before reading
// starts, so the reader must finish without waiting: a time-limit error here
// means it read again after the end of the stream.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "response_reader.h"

namespace {

using asio::ip::tcp;

struct Loopback {
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback loop;
  kelvaro::DeadlineSocket reader;
  tcp::socket client(reader.context());
  client.connect(loop.acceptor.local_endpoint());
  tcp::socket server(loop.context);
  loop.acceptor.accept(server);
  asio::write(server, asio::buffer(data, size));  // fits the loopback buffers (-max_len)
  server.shutdown(tcp::socket::shutdown_send);
  reader.adopt(std::move(client));
  try {
    kelvaro::MirrorResponses r = kelvaro::read_responses(reader, kelvaro::Clock::now() + std::chrono::seconds(5));
    if (r.first.header.size() > kelvaro::MAX_RESPONSE_HEADER + 65536) std::abort();
  } catch (const kelvaro::InvalidServer&) {
  } catch (const kelvaro::StepError& e) {
    if (e.kind == kelvaro::StepError::Expired) std::abort();
  }
  return 0;
}
