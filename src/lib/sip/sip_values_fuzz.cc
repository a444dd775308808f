// libFuzzer harness: every header value of the input through every value
// reader. Checks that each view lies inside the text it was read from, that
// parameter offsets tile the text after the first ';', and that what the strict
// host:port reader accepts the loose split reads the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sip/sip.h"
#include "sip/sip_values.h"

namespace {

using namespace sondar::sip;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(std::string_view part, std::string_view whole) {
  check(part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size()));
}

void check_params(std::string_view text, size_t first) {
  ParamReader params(text, first);
  size_t at = first;
  while (auto p = params.next()) {
    check(p->begin == at + 1 && p->begin <= p->end && p->end <= text.size());
    check(p->end == text.size() || text[p->end] == ';');
    check_inside(p->name, text);
    check_inside(p->value, text);
    check(p->has_value || p->value.empty());
    at = p->end;
  }
  check(first == std::string_view::npos || at == text.size());
}

void check_host_port(std::string_view text) {
  auto strict = parse_host_port(text);
  auto loose = split_host_port(text);
  check_inside(loose.host, text);
  if (loose.port) check_inside(*loose.port, text);
  if (!strict) return;
  check_inside(strict->host, text);
  check(strict->host == loose.host && strict->port.has_value() == loose.port.has_value());
}

void check_value(std::string_view value) {
  if (auto via = parse_via(value)) {
    for (auto part : {via->protocol, via->version, via->transport, via->sent_by}) check_inside(part, value);
    check(!via->sent_by.empty());
    check_params(value, via->params);
    check_host_port(via->sent_by);
  }
  if (auto na = parse_name_addr(value)) {
    check_inside(na->display, value);
    check_inside(na->uri, value);
    check(na->end <= value.size());
    check_params(value, find_unquoted(value, ';', na->end));
  }
  if (auto cseq = parse_cseq(value)) {
    check(cseq->number < (uint32_t{1} << 31) && is_token(cseq->method));
    check_inside(cseq->method, value);
  }
  check_host_port(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeaderReader reader(header_section(bytes));
  while (auto field = reader.next()) {
    check_value(field->value);
    for (bool brackets : {false, true}) {
      PartReader values(field->value, ',', brackets);
      size_t total = 0, count = 0;
      while (auto part = values.next()) {
        check_inside(*part, field->value);
        check_value(*part);
        total += part->size();
        ++count;
      }
      check(total + count - 1 == field->value.size());  // the parts and their separators, nothing else
    }
  }
  return 0;
}
