/*
 * Writes the answers to a mirrored request and reads them back. The writers append to the caller's
 * string: status line, source header, then a length and a Base64 part. On the way back,
 * read_answer cuts one whole answer off the front of a stream, with the body length taken from its
 * header block; read_answers repeats that and mirrored joins the decoded bodies. The answers read
 * hold views into the stream's text, which must outlive them.
 */
#include "mirror_wire.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "sip/sip.h"
#include "text/text.h"

namespace sondar::mirror_wire {
namespace {

void append_number(std::string& out, size_t n) {
  // A 64-bit count has at most 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Several pieces of text joined at compile time: the hot path appends each run of fixed text at once.
template <const std::string_view&... Pieces>
struct Joined {
  // Kept as a static member because TEXT is only a view: it needs an array that lives as long as
  // the program.
  static constexpr auto CHARS = [] {
    std::array<char, (Pieces.size() + ...)> out{};
    size_t n = 0;
    for (std::string_view piece : {Pieces...})
      for (char c : piece) out[n++] = c;
    return out;
  }();
  static constexpr std::string_view TEXT{CHARS.data(), CHARS.size()};
};

constexpr std::string_view COLON = ": ";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view CONTENT_LENGTH = "Content-Length: ";
// Ends in the colon and space, so the Base64 value follows directly; SOURCE_END starts with the
// line end that closes it.
constexpr std::string_view SOURCE_START = Joined<SERVER_LINE, SOURCE_HEADER, COLON>::TEXT;
constexpr std::string_view SOURCE_END = Joined<LINE_END, CONTENT_TYPE_LINE>::TEXT;

bool is_transport_name(std::string_view name) {
  return std::find(TRANSPORT_NAMES.begin(), TRANSPORT_NAMES.end(), name) != TRANSPORT_NAMES.end();
}

// Only the characters of numeric addresses, IPv6 at its longest; whether it
// is an address indeed is the reader's to decide.
bool looks_numeric(std::string_view address) {
  // 45 is six groups of four hex digits with their colons, 30 characters, plus a dotted IPv4 tail
  // of 15.
  return !address.empty() && address.size() <= 45 &&
         address.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

}  // namespace

void append_status_line(std::string& out, Status status) {
  out += "SIP/2.0 ";
  append_number(out, static_cast<size_t>(status.code));
  out += ' ';
  out.append(status.reason);
  out += "\r\n";
}

void append_source_value(std::string& out, const Source& source) {
  // "udp ADDRESS PORT" fits a small stack buffer: the address is cut at MAX_SOURCE_ADDRESS.
  char seen[96];
  std::string_view address = source.address.substr(0, MAX_SOURCE_ADDRESS);
  // The transport is cut at 8 characters, so the whole takes at most 8 + 1 + 64 + 1 + 5 = 79 of
  // the 96.
  size_t n = source.transport.copy(seen, 8);
  seen[n++] = ' ';
  n += address.copy(seen + n, address.size());
  seen[n++] = ' ';
  n = static_cast<size_t>(std::to_chars(seen + n, seen + sizeof seen, source.port).ptr - seen);
  sondar::base64_append(out, std::string_view(seen, n));
}

std::string source_value(const Source& source) {
  std::string out;
  append_source_value(out, source);
  return out;
}

std::optional<SeenSource> parse_source_value(std::string_view value) {
  // Tested before decoding, so an overlong value costs no work. The longest value written, 79
  // bytes, encodes to 108 characters and passes.
  if (value.size() > MAX_SOURCE_VALUE) return std::nullopt;
  const std::string text = sondar::base64_decode(value);
  const size_t first = text.find(' ');
  // With no first space, second becomes npos as well, so one test below covers both; searching
  // from npos + 1 would start again at 0.
  const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
  if (second == std::string::npos || text.find(' ', second + 1) != std::string::npos) return std::nullopt;
  std::string_view all(text);
  std::string_view transport = all.substr(0, first), address = all.substr(first + 1, second - first - 1);
  auto port = sondar::parse_decimal<unsigned short>(all.substr(second + 1));
  // A doubled space yields an empty address, which looks_numeric refuses. Port 0 fits the type, so
  // it needs its own test.
  if (!is_transport_name(transport) || !looks_numeric(address) || !port || *port == 0) return std::nullopt;
  return SeenSource{std::string(transport), std::string(address), *port};
}

void append_answer_headers(std::string& out, const Source& source) {
  out.append(SOURCE_START);
  append_source_value(out, source);
  out.append(SOURCE_END);
}

void append_encoded_part(std::string& out, std::string_view part) {
  out.append(CONTENT_LENGTH);
  // The encoded size is computed from the raw size, so the length can be written before the body
  // exists: 5 bytes announce 8.
  append_number(out, sondar::base64_size(part.size()));
  out += "\r\n\r\n";
  sondar::base64_append(out, part);
}

unsigned long long content_length_of(std::string_view block, unsigned long long on_overflow) {
  sondar::sip::HeaderReader reader(block);
  while (auto field = reader.next()) {
    if (field->canonical != "Content-Length") continue;
    std::string_view value = field->value;
    // A value that is not all digits is passed over and the search goes on; the first all-digit
    // one ends it, even when it overflows.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return sondar::parse_decimal<unsigned long long>(value).value_or(on_overflow);
  }
  return 0;
}

std::string part_of(std::string_view body) { return sondar::base64_decode(body); }

bool names_daemon(std::string_view block) {
  // The Server line without its line end, wherever it shows, as the probe has always read it.
  return sondar::ifind(block, SERVER_LINE.substr(0, SERVER_LINE.size() - 2)) != std::string_view::npos;
}

std::optional<SeenSource> source_of(std::string_view block) {
  sondar::sip::HeaderReader reader(block);
  while (auto field = reader.next()) {
    // The first source header settles the result: if it is malformed there is no value, even when
    // a good one follows.
    if (sondar::iequals(field->name, SOURCE_HEADER)) return parse_source_value(field->value);
  }
  return std::nullopt;
}

std::optional<int> status_code_of(std::string_view answer) {
  constexpr std::string_view VERSION = "SIP/2.0 ";
  if (answer.substr(0, VERSION.size()) != VERSION) return std::nullopt;
  std::string_view code = answer.substr(VERSION.size(), 3);
  // The size test comes first: three code characters mean at least 11 in all, so the second substr
  // cannot start past the end and throw. The space rules out longer numbers such as 1000.
  if (code.size() != 3 || answer.substr(VERSION.size() + 3, 1) != " ") return std::nullopt;
  return sondar::parse_decimal<int>(code);
}

std::optional<Answer> read_answer(std::string_view stream) {
  auto code = status_code_of(stream);
  size_t line_end = stream.find("\r\n");
  if (!code || line_end == std::string_view::npos) return std::nullopt;
  // Starts at the status line's own line end, so an answer without header lines is found too:
  // block_end then equals line_end and the header block is just the empty line.
  size_t block_end = stream.find("\r\n\r\n", line_end);
  if (block_end == std::string_view::npos) return std::nullopt;
  Answer a;
  a.code = *code;
  a.header_block = stream.substr(line_end + 2, block_end + 4 - line_end - 2);
  unsigned long long length = content_length_of(a.header_block);
  size_t body_start = block_end + 4;
  // Compared with what is left rather than added to body_start, so the huge value an overflowing
  // length gives cannot wrap; such an answer counts as not whole.
  if (length > stream.size() - body_start) return std::nullopt;
  a.body = stream.substr(body_start, static_cast<size_t>(length));
  a.size = body_start + a.body.size();
  return a;
}

std::vector<Answer> read_answers(std::string_view stream) {
  std::vector<Answer> answers;
  while (auto a = read_answer(stream)) {
    // Moves only the view, so the answers already collected stay valid. An answer is never of size
    // 0, so the loop ends.
    stream.remove_prefix(a->size);
    answers.push_back(*a);
  }
  return answers;
}

std::string mirrored(const std::vector<Answer>& answers) {
  std::string out;
  for (const Answer& a : answers) out += a.part();
  return out;
}

}  // namespace sondar::mirror_wire
