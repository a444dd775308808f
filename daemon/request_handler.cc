#include "request_handler.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base64/base64.h"
#include "health_answer.h"

namespace mirror {

namespace wire = sondar::mirror_wire;

std::string_view address_text(const asio::ip::address& a, AddressText& text) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return address_text(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), text);
  const char* done = nullptr;
  if (a.is_v4()) {
    // By hand: inet_ntop formats through printf, which showed in the profile of short answers.
    char* at = text.data();
    for (unsigned char byte : a.to_v4().to_bytes()) {
      if (at != text.data()) *at++ = '.';
      at = std::to_chars(at, at + 3, byte).ptr;
    }
    return std::string_view(text.data(), static_cast<size_t>(at - text.data()));
  }
  if (a.to_v6().scope_id() == 0) {
    auto bytes = a.to_v6().to_bytes();
    done = inet_ntop(AF_INET6, bytes.data(), text.data(), static_cast<socklen_t>(text.size()));
  }
  if (done) return std::string_view(text.data());
  // A scoped address ("fe80::1%eth0") is rare enough to take the allocating way.
  std::string s = a.to_string();
  return std::string_view(text.data(), s.copy(text.data(), text.size()));
}

// A JSON line carries its own time; under journald it still starts with its priority.
void RequestHandler::start_json_line() {
  line_.clear();
  log_.begin_line(line_, Priority::Info, false);
}

std::string_view RequestHandler::shown_address(const Source& source) const {
  return log_.style().sources ? std::string_view(source.address) : std::string_view();
}

void RequestHandler::start_line(const Source& source) {
  line_.clear();
  log_.begin_line(line_, Priority::Info);
  log_.append_source(line_, source.transport, source.address, source.port);
}

namespace {

Counters::Count& verdict_count(Counters& c, std::string_view transport, Verdict v) {
  using C = Counters;
  static constexpr C::Count C::*BY_TRANSPORT[3][3] = {
      {&C::verdict_unchanged_udp, &C::verdict_changed_udp, &C::verdict_unmarked_udp},
      {&C::verdict_unchanged_tcp, &C::verdict_changed_tcp, &C::verdict_unmarked_tcp},
      {&C::verdict_unchanged_tls, &C::verdict_changed_tls, &C::verdict_unmarked_tls}};
  size_t t = transport == "udp" ? 0 : transport == "tcp" ? 1 : 2;
  return c.*BY_TRANSPORT[t][static_cast<size_t>(v)];
}

}  // namespace

void RequestHandler::log_served(const Source& source, const assembled::Complete& request, size_t bytes) {
  SelfCheck check = self_check(request.head, request.body, request.mark, source.address);
  Counters::add(verdict_count(counters_, source.transport, check.verdict));
  if (format_ == LogFormat::Json) {
    start_json_line();
    append_json(line_, ProbeFacts{source.transport, shown_address(source), source.port, bytes, &check, {}});
    log_.write(line_);
    return;
  }
  start_line(source);
  line_ += " mirrored ";
  char digits[24];
  line_.append(digits, std::to_chars(digits, digits + sizeof digits, bytes).ptr);
  line_ += " bytes";
  append_verdict_text(line_, check);
  log_.write(line_);
}

size_t answer_size_bound(size_t head_size, size_t body_size) {
  // Each response copies at most the request's header lines, each line
  // growing by its line end at most (a bare LF becomes CRLF) and the top Via
  // by the observed source; the rest of it is a status line and four short
  // headers.
  const size_t response = 2 * head_size + 512;
  return 2 * response + sondar::base64_size(head_size) + sondar::base64_size(body_size);
}

void RequestHandler::log_refused(const Source& source, std::string_view why) {
  if (format_ == LogFormat::Json) {
    start_json_line();
    append_json(line_, ProbeFacts{source.transport, shown_address(source), source.port, 0, nullptr, why});
    log_.write(line_);
    return;
  }
  start_line(source);
  line_ += " refused: ";
  line_.append(why);
  log_.write(line_);
}

RequestHandler::StreamResult RequestHandler::on_stream(std::string_view input, const asio::ip::address& address,
                                                       unsigned short port, std::string& out, const Room& room,
                                                       bool tls) {
  StreamResult result;
  AddressText text;
  Source source;
  while (result.consumed < input.size()) {
    Assembled a = assemble(input.substr(result.consumed), limits_, Framing::Stream);
    if (std::holds_alternative<assembled::NeedMore>(a)) break;
    if (source.address.empty()) source = Source{tls ? wire::TLS : wire::TCP, address_text(address, text), port};
    auto* bad = std::get_if<assembled::Bad>(&a);
    auto* request = std::get_if<assembled::Complete>(&a);
    if (!room(bad                ? answer_size_bound(bad->head.size(), 0)
              : request->options ? health_answer_bound(request->head.size())
                                 : answer_size_bound(request->head.size(), request->body.size()))) {
      result.out_of_room = true;
      break;
    }
    if (bad) {
      Counters::add(tls ? counters_.bad_input_tls : counters_.bad_input_tcp);
      // A request that got as far as a whole header block is named with its
      // fault, so that whoever sent it can be told what to fix; junk is only
      // counted, as it would flood the log.
      if (!bad->head.empty()) log_refused(source, bad->why);
      append_response(out, 400, "Bad Request", bad->head, "", source);
      result.close = true;
      break;
    }
    result.consumed += request->consumed;
    if (request->options) {
      // Health checks come every few seconds from each monitor: counted, not logged.
      append_health_answer(out, request->head, source);
      Counters::add(tls ? counters_.options_tls : counters_.options_tcp);
      continue;
    }
    append_mirror_responses(out, request->head, request->body, request->dialog, source);
    Counters::add(tls ? counters_.probes_served_tls : counters_.probes_served_tcp);
    log_served(source, *request, request->head.size() + request->body.size());
  }
  return result;
}

RequestHandler::Replies RequestHandler::on_datagram(std::string_view datagram, const asio::ip::address& address,
                                                    unsigned short port, std::string& out) {
  // Bad datagrams get no answer: a reply to a forged source would only serve as a reflector.
  Assembled a = assemble(datagram, limits_, Framing::Datagram);
  auto* request = std::get_if<assembled::Complete>(&a);
  if (!request) {
    Counters::add(counters_.bad_input_udp);
    return {};
  }
  AddressText text;
  Source source{wire::UDP, address_text(address, text), port};
  size_t start = out.size();
  if (request->options) {
    // One reply, never much larger than the request: no reflector either.
    size_t size = append_health_answer(out, request->head, source);
    Counters::add(counters_.options_udp);
    return {size, 0};
  }
  size_t first = append_mirror_responses(out, request->head, request->body, request->dialog, source);
  size_t both = out.size() - start;
  if (both > max_udp_replies(datagram.size()) || std::max(first, both - first) > MAX_UDP_PAYLOAD) {
    out.resize(start);
    Counters::add(counters_.too_large_udp);
    return {};
  }
  Counters::add(counters_.probes_served_udp);
  log_served(source, *request, datagram.size());
  return {first, both - first};
}

}  // namespace mirror
