/*
 * Cuts SIP header text into fields and resolves header names through a sorted table whose index is
 * computed at compile time. A message passes through header_section to HeaderReader::next, which
 * finds where a field ends, folded lines included, and hands that span to parse_header_field for
 * its name, value and canonical name. Names, values and raw spans point into the caller's text,
 * which must outlive them, while canonical names point into the static table. The quote functions
 * share one scanner.
 */
#include "sip/sip.h"

#include <array>
#include <tuple>
#include <utility>

#include "text/text.h"

namespace sondar::sip {
namespace {

// RFC 3261's headers and every header IANA lists with a compact form.
constexpr std::array HEADERS = {
    HeaderName{"Accept", '\0'},
    HeaderName{"Accept-Contact", 'a'},
    HeaderName{"Accept-Encoding", '\0'},
    HeaderName{"Accept-Language", '\0'},
    HeaderName{"Alert-Info", '\0'},
    HeaderName{"Allow", '\0'},
    HeaderName{"Allow-Events", 'u'},
    HeaderName{"Authentication-Info", '\0'},
    HeaderName{"Authorization", '\0'},
    HeaderName{"Call-ID", 'i'},
    HeaderName{"Call-Info", '\0'},
    HeaderName{"Contact", 'm'},
    HeaderName{"Content-Disposition", '\0'},
    HeaderName{"Content-Encoding", 'e'},
    HeaderName{"Content-Language", '\0'},
    HeaderName{"Content-Length", 'l'},
    HeaderName{"Content-Type", 'c'},
    HeaderName{"CSeq", '\0'},
    HeaderName{"Date", '\0'},
    HeaderName{"Error-Info", '\0'},
    HeaderName{"Event", 'o'},
    HeaderName{"Expires", '\0'},
    HeaderName{"From", 'f'},
    HeaderName{"Identity", 'y'},
    HeaderName{"In-Reply-To", '\0'},
    HeaderName{"Max-Forwards", '\0'},
    HeaderName{"MIME-Version", '\0'},
    HeaderName{"Min-Expires", '\0'},
    HeaderName{"Organization", '\0'},
    HeaderName{"Priority", '\0'},
    HeaderName{"Proxy-Authenticate", '\0'},
    HeaderName{"Proxy-Authorization", '\0'},
    HeaderName{"Proxy-Require", '\0'},
    HeaderName{"Record-Route", '\0'},
    HeaderName{"Refer-To", 'r'},
    HeaderName{"Referred-By", 'b'},
    HeaderName{"Reject-Contact", 'j'},
    HeaderName{"Reply-To", '\0'},
    HeaderName{"Request-Disposition", 'd'},
    HeaderName{"Require", '\0'},
    HeaderName{"Retry-After", '\0'},
    HeaderName{"Route", '\0'},
    HeaderName{"Server", '\0'},
    HeaderName{"Session-Expires", 'x'},
    HeaderName{"Subject", 's'},
    HeaderName{"Supported", 'k'},
    HeaderName{"Timestamp", '\0'},
    HeaderName{"To", 't'},
    HeaderName{"Unsupported", '\0'},
    HeaderName{"User-Agent", '\0'},
    HeaderName{"Via", 'v'},
    HeaderName{"Warning", '\0'},
    HeaderName{"WWW-Authenticate", '\0'},
};

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Gives 0 to 25, or -1 for a character that is no ASCII letter; a caller must rule out -1 before
// using the result as an index.
constexpr int letter_index(char c) {
  c = lower(c);
  return c >= 'a' && c <= 'z' ? c - 'a' : -1;
}

// The table is in alphabetical order, letter case ignored: the names that
// begin with one letter are a run of it, found here without a search.
struct Index {
  // The 27th entry closes the run of 'z', so l + 1 is a valid index for every letter.
  std::array<unsigned char, 27> first_of_letter{};  // [l, l+1): the run of names beginning with letter l
  // Entry numbers are stored as signed char, so an entry with a compact form must stand at
  // position 127 or lower.
  std::array<signed char, 26> compact{};            // the entry of each compact form, -1 for none
};

constexpr Index make_index() {
  Index index;
  for (auto& c : index.compact) c = -1;
  size_t i = 0;
  // One forward pass: i never moves back, and a letter without names gets an empty run. The nine
  // names in 'a' give [0] = 0 and [1] = 9; 'b' has none, so [2] = 9 too, and the nine in 'c' give
  // [3] = 18.
  for (int letter = 0; letter < 26; ++letter) {
    index.first_of_letter[static_cast<size_t>(letter)] = static_cast<unsigned char>(i);
    while (i < HEADERS.size() && letter_index(HEADERS[i].name[0]) == letter) ++i;
  }
  index.first_of_letter[26] = static_cast<unsigned char>(i);
  for (size_t h = 0; h < HEADERS.size(); ++h)
    if (HEADERS[h].compact != '\0')
      index.compact[static_cast<size_t>(letter_index(HEADERS[h].compact))] = static_cast<signed char>(h);
  return index;
}

constexpr Index INDEX = make_index();
// A name filed under the wrong first letter stops the pass in make_index, so i never reaches the
// table's size. Order within one letter is not checked, and the lookup does not depend on it.
static_assert(INDEX.first_of_letter[26] == HEADERS.size(), "the header table must stay in alphabetical order");

bool is_wsp(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }

constexpr std::array<bool, 256> make_token_chars() {
  std::array<bool, 256> chars{};
  for (int c = 0; c < 256; ++c)
    chars[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("-.!%*_+`'~")) chars[static_cast<unsigned char>(c)] = true;
  return chars;
}

constexpr std::array<bool, 256> TOKEN_CHARS = make_token_chars();

// End of the line starting at `pos` (where its CR LF or LF begins) and the start of the next.
std::pair<size_t, size_t> line_at(std::string_view text, size_t pos) {
  // With no LF left, the rest of the text is the line and both offsets are text.size(), which ends
  // the callers' loops.
  size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return {text.size(), text.size()};
  // lf > pos keeps the look back from reaching before this line or below offset 0. "a\r\nb" from 0
  // has its LF at 2 and a CR at 1, giving {1, 3}.
  size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
  return {end, lf + 1};
}

}  // namespace

std::string_view trim_lws(std::string_view s) {
  while (!s.empty() && (is_wsp(s.front()) || is_line_end(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (is_wsp(s.back()) || is_line_end(s.back()))) s.remove_suffix(1);
  return s;
}

std::span<const HeaderName> known_headers() { return HEADERS; }

std::string_view canonical_name(std::string_view written) {
  if (written.empty()) return {};
  int letter = letter_index(written[0]);
  if (letter < 0) return {};
  // A single letter is looked up as a compact form and nothing else; longer names are compared
  // with each entry in the run of their first letter.
  if (written.size() == 1) {
    int h = INDEX.compact[static_cast<size_t>(letter)];
    return h < 0 ? std::string_view{} : HEADERS[static_cast<size_t>(h)].name;
  }
  for (size_t h = INDEX.first_of_letter[static_cast<size_t>(letter)];
       h < INDEX.first_of_letter[static_cast<size_t>(letter) + 1]; ++h)
    if (iequals(written, HEADERS[h].name)) return HEADERS[h].name;
  return {};
}

bool is_header(std::string_view written, std::string_view name) {
  std::string_view a = canonical_name(written);
  std::string_view b = canonical_name(name);
  // Comparing canonical names lets "l" match "Content-Length". If either name is unknown, only the
  // spellings as given can match.
  return a.empty() || b.empty() ? iequals(written, name) : a == b;
}

// Where char is signed, bytes from 0x80 up would be negative indices without the cast.
bool is_token_char(char c) { return TOKEN_CHARS[static_cast<unsigned char>(c)]; }

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::optional<HeaderField> parse_header_field(std::string_view text) {
  while (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
  // The first colon ends the name, so later ones stay in the value: "X-Unknown: 1:2" gives "1:2".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, colon);
  while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
  // Only blanks before the colon were removed, so a leading blank fails here and a continuation
  // line on its own is no field.
  if (!is_token(name)) return std::nullopt;
  return HeaderField{name, canonical_name(name), trim_lws(text.substr(colon + 1)), text};
}

std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Text is copied up to a line end; then blanks already written are taken back and the whole run
  // of line ends and blanks is skipped for one space. "a \r\n\tb" becomes "a b", while blanks away
  // from a line end stay as they are.
  for (size_t i = 0; i < value.size();) {
    if (!is_line_end(value[i])) {
      out += value[i++];
      continue;
    }
    while (!out.empty() && is_wsp(out.back())) out.pop_back();
    while (i < value.size() && (is_line_end(value[i]) || is_wsp(value[i]))) ++i;
    out += ' ';
  }
  return out;
}

std::optional<HeaderField> HeaderReader::next() {
  // done_ stays set after the empty line, so further calls never read the body as header fields.
  if (done_ || pos_ >= text_.size()) return std::nullopt;
  auto [end, next] = line_at(text_, pos_);
  if (end == pos_) {  // the empty line ends the header section
    done_ = true;
    pos_ = next;
    return std::nullopt;
  }
  size_t start = pos_;
  // Folded lines belong to the field; the last line's end is not part of it.
  while (next < text_.size() && is_wsp(text_[next])) std::tie(end, next) = line_at(text_, next);
  // The position moves on before parsing, so a line that is no field is consumed as well and a
  // caller's loop cannot stall on it.
  pos_ = next;
  std::string_view raw = text_.substr(start, end - start);
  if (auto field = parse_header_field(raw)) return field;
  return HeaderField{{}, {}, {}, raw};
}

std::string_view header_section(std::string_view message) {
  size_t lf = message.find('\n');
  return lf == std::string_view::npos ? std::string_view{} : message.substr(lf + 1);
}

namespace {

// Scans `text` from `from` to the first unquoted `c` (none when c < 0): its
// offset, or npos and whether a quoted string was left open at the end.
struct Scan {
  size_t at;
  bool quoted;
};

// c is an int so that -1 can equal no byte, as bytes are compared as 0 to 255. In x="a;b";c the
// quotes at 2 and 6 hide the ';' at 4, and the one at 7 is found. `quoted` tells about the end of
// the text only when `at` is npos.
Scan scan_unquoted(std::string_view text, int c, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    if (quoted && text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      quoted = !quoted;
    else if (!quoted && static_cast<unsigned char>(text[i]) == c)
      return {i, false};
  }
  return {std::string_view::npos, quoted};
}

}  // namespace

size_t find_unquoted(std::string_view text, char c, size_t from) {
  // Without the cast a byte from 0x80 up could arrive negative and match nothing.
  return scan_unquoted(text, static_cast<unsigned char>(c), from).at;
}

bool quotes_closed(std::string_view text) { return !scan_unquoted(text, -1, 0).quoted; }

bool is_sip_uri(std::string_view text) {
  // The strict size tests demand at least one character after the colon, so a bare "sip:" gets 0
  // and is refused.
  size_t scheme = text.size() > 4 && iequals(text.substr(0, 4), "sip:")    ? 4
                  : text.size() > 5 && iequals(text.substr(0, 5), "sips:") ? 5
                                                                           : 0;
  if (scheme == 0) return false;
  for (char c : text.substr(scheme)) {
    // Compared as unsigned, bytes from 0x80 up pass; as negative chars they would fall under the
    // <= ' ' test.
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '<' || c == '>' || c == '"') return false;
  }
  return true;
}

}  // namespace sondar::sip
