#include "request_handler.h"

namespace mirror {

std::string address_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

void RequestHandler::log_served(const Source& source, size_t bytes) {
  log_.write(timestamp() + " " + std::string(source.transport) + " " + source.address + ":" +
             std::to_string(source.port) + " mirrored " + std::to_string(bytes) + " bytes");
}

RequestHandler::StreamResult RequestHandler::on_stream(std::string_view input, const asio::ip::address& address,
                                                       unsigned short port, std::string& out) {
  StreamResult result;
  Source source;
  while (result.consumed < input.size()) {
    Assembled a = assemble(input.substr(result.consumed), limits_, Framing::stream);
    if (std::holds_alternative<assembled::NeedMore>(a)) break;
    if (source.address.empty()) source = Source{"tcp", address_text(address), port};
    if (auto* bad = std::get_if<assembled::Bad>(&a)) {
      Counters::add(counters_.bad_input_tcp);
      out += make_response(400, "Bad Request", bad->head, "", source);
      result.close = true;
      break;
    }
    auto& request = std::get<assembled::Complete>(a);
    auto [first, second] = mirror_responses(request.head, request.body, source);
    out += first;
    out += second;
    result.consumed += request.consumed;
    Counters::add(counters_.probes_served_tcp);
    log_served(source, request.head.size() + request.body.size());
  }
  return result;
}

bool RequestHandler::on_datagram(std::string_view datagram, const asio::ip::address& address, unsigned short port,
                                 std::string& first, std::string& second) {
  // Bad datagrams get no answer: a reply to a forged source would only serve as a reflector.
  Assembled a = assemble(datagram, limits_, Framing::datagram);
  auto* request = std::get_if<assembled::Complete>(&a);
  if (!request) {
    Counters::add(counters_.bad_input_udp);
    return false;
  }
  Source source{"udp", address_text(address), port};
  std::tie(first, second) = mirror_responses(request->head, request->body, source);
  if (first.size() + second.size() > MAX_UDP_AMPLIFICATION * datagram.size()) {
    Counters::add(counters_.bad_input_udp);
    return false;
  }
  Counters::add(counters_.probes_served_udp);
  log_served(source, datagram.size());
  return true;
}

}  // namespace mirror
