#include "mirror.h"

#include <charconv>

#include "sip/sip.h"
#include "sip/sip_values.h"
#include "text/text.h"

namespace mirror {
namespace {

void append_number(std::string& out, size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// For a head whose fields were not noted while it was read.
DialogLines not_noted() {
  DialogLines dialog;
  dialog.complete = false;
  return dialog;
}

// The copied fields of a request head, read from the head itself.
DialogLines dialog_lines(std::string_view request_header) {
  DialogLines dialog;
  sondar::sip::HeaderReader reader(sondar::sip::header_section(request_header));
  while (auto field = reader.next()) {
    if (DialogLines::copied(field->canonical)) dialog.add(field->raw, field->canonical == "Via");
  }
  return dialog;
}

// The copied dialog fields of a response, each with its line end. The same
// for every response to one request.
void append_dialog(std::string& r, std::string_view request_header, const DialogLines& noted, const Source& source) {
  // Dialog-identifying headers go back unchanged; a response without them
  // (CSeq above all) is dropped by NAT routers that parse SIP. The top Via
  // tells the client its address as seen here (RFC 3581).
  DialogLines reread;
  const DialogLines* dialog = &noted;
  if (!noted.complete) {
    reread = dialog_lines(request_header);
    dialog = &reread;
  }
  if (!dialog->complete) {
    // More copied fields than a note holds: copied straight from the head.
    bool top_via = true;
    sondar::sip::HeaderReader reader(sondar::sip::header_section(request_header));
    while (auto field = reader.next()) {
      if (!DialogLines::copied(field->canonical)) continue;
      if (top_via && field->canonical == "Via") {
        top_via = false;
        append_via_with_source(r, field->raw, source);
      } else {
        r.append(field->raw);
      }
      r += "\r\n";
    }
  } else {
    for (size_t i = 0; i < dialog->count; ++i) {
      if (i == dialog->top_via)
        append_via_with_source(r, dialog->lines[i], source);
      else
        r.append(dialog->lines[i]);
      r += "\r\n";
    }
  }
}

}  // namespace

void append_via_with_source(std::string& out, std::string_view line, const Source& source) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    out.append(line);
    return;
  }
  // Only the first value of the line is ours to touch: "Via: a;x, b;y".
  // Separators inside a quoted parameter value are text, not separators.
  size_t end = sondar::sip::find_unquoted(line, ',', colon);
  if (end == std::string_view::npos) end = line.size();
  std::string_view value = line.substr(0, end);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  size_t semi = sondar::sip::find_unquoted(value, ';', colon);
  out.append(value.substr(0, semi));
  sondar::sip::ParamReader params(value, semi);
  while (auto param = params.next()) {
    if (sondar::iequals(param->name, "received")) continue;
    out += ';';
    if (sondar::iequals(param->name, "rport")) {
      out += "rport=";
      append_number(out, source.port);
    } else {
      out.append(value.substr(param->begin, param->end - param->begin));
    }
  }
  out += ";received=";
  out.append(source.address);
  out.append(line.substr(value.size()));
}

std::string via_with_source(std::string_view line, const Source& source) {
  std::string out;
  out.reserve(line.size() + 40);
  append_via_with_source(out, line, source);
  return out;
}

void append_response(std::string& out, int code, std::string_view reason, std::string_view request_header,
                     std::string_view body, const Source& source) {
  sondar::mirror_wire::append_status_line(out, {code, reason});
  append_dialog(out, request_header, not_noted(), source);
  sondar::mirror_wire::append_answer_headers(out, source);
  out += "Content-Length: ";
  append_number(out, body.size());
  out += "\r\n\r\n";
  out.append(body);
}

std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body,
                          const Source& source) {
  std::string r;
  r.reserve(request_header.size() + body.size() + 160);
  append_response(r, code, reason, request_header, body, source);
  return r;
}

size_t append_mirror_responses(std::string& out, std::string_view head, std::string_view body, const Source& source) {
  return append_mirror_responses(out, head, body, not_noted(), source);
}

size_t append_mirror_responses(std::string& out, std::string_view head, std::string_view body,
                               const DialogLines& dialog, const Source& source) {
  return sondar::mirror_wire::append_answer_pair(out, head, body, source,
                                                 [&](std::string& r) { append_dialog(r, head, dialog, source); });
}

std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body,
                                                     const Source& source) {
  std::string both;
  size_t first = append_mirror_responses(both, head, body, source);
  return {both.substr(0, first), both.substr(first)};
}

}  // namespace mirror
