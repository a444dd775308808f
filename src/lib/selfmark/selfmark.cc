/*
 * Marks a SIP request so that later edits to it show. Sealing writes two tokens: the Call-ID's
 * from a hash of the whole request with both tokens blanked out, then the From tag's from a hash
 * of that Call-ID token. Judging locates the same tokens and checks the tag first, to learn
 * whether there is a mark at all, then the whole request. Both directions use the same key,
 * placeholder and alphabet, so a change to one must be made to the other.
 */
#include "selfmark/selfmark.h"

#include <algorithm>
#include <cstdint>

#include "digest/siphash.h"
#include "sip/sip.h"

namespace sondar::selfmark {
namespace {

using digest::SipHash24;

constexpr SipHash24::Key make_key() {
  SipHash24::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(KEY_TEXT[i]);
  return key;
}
constexpr SipHash24::Key KEY = make_key();
// make_key reads just as many characters as the key has bytes and would drop the tail of a longer
// text unnoticed.
static_assert(KEY_TEXT.size() == KEY.size());

bool is_token(std::string_view text, size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return ALPHABET.find(c) != std::string_view::npos; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The tag parameter's value in a From value: after the URI's closing '>'
// when it is in angle brackets, up to the next separator.
std::optional<std::string_view> tag_of(std::string_view from) {
  size_t close = from.rfind('>');
  size_t at = close == std::string_view::npos ? 0 : close + 1;
  static constexpr std::string_view PARAM = ";tag=";
  for (; at + PARAM.size() <= from.size(); ++at) {
    bool hit = true;
    // Only the request's side is lowered, as PARAM is lower case already: ";TAG=" matches too.
    for (size_t i = 0; hit && i < PARAM.size(); ++i) hit = lower(from[at + i]) == PARAM[i];
    if (!hit) continue;
    std::string_view rest = from.substr(at + PARAM.size());
    return rest.substr(0, std::min(rest.find_first_of(";, \t\r\n"), rest.size()));
  }
  return std::nullopt;
}

void write_text(std::uint64_t hash, char* out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Writes the hash's digits in base ALPHABET.size(), lowest first. With ten letters, hash 123
    // and size 3 would pick letters 3, 2 and 1. text_matches takes them off in the same order.
    out[i] = ALPHABET[hash % ALPHABET.size()];
    hash /= ALPHABET.size();
  }
}

bool text_matches(std::uint64_t hash, std::string_view token) {
  for (char c : token) {
    if (c != ALPHABET[hash % ALPHABET.size()]) return false;
    hash /= ALPHABET.size();
  }
  return true;
}

// The hash of the request with both tokens as placeholders, fed around them.
std::uint64_t whole_hash(std::string_view request, const Tokens& t) {
  struct Span {
    size_t at, size;
  } spans[2] = {{t.tag, TAG_SIZE}, {t.call_id, CALL_ID_SIZE}};
  // The two headers may stand in either order, but the text is hashed front to back: unsorted,
  // s.at - done would wrap around.
  if (spans[1].at < spans[0].at) std::swap(spans[0], spans[1]);
  SipHash24 h(KEY);
  size_t done = 0;
  for (const Span& s : spans) {
    // The placeholders make the hash independent of what the tokens hold, so it comes out the same
    // before and after seal writes them.
    h.update(request.substr(done, s.at - done)).repeat(PLACEHOLDER, s.size);
    done = s.at + s.size;
  }
  return h.update(request.substr(done)).final();
}

// The verdict on a request whose tokens stand at `t`.
Verdict judge_at(std::string_view request, const std::optional<Tokens>& t) {
  if (!t) return Verdict::Unmarked;
  std::string_view call_id = request.substr(t->call_id, CALL_ID_SIZE);
  // The tag depends on the Call-ID token alone, so an edit elsewhere leaves the mark recognizable
  // and can be reported as Changed; a damaged token normally gives Unmarked.
  if (!text_matches(digest::siphash24(KEY, call_id), request.substr(t->tag, TAG_SIZE))) return Verdict::Unmarked;
  return text_matches(whole_hash(request, *t), call_id) ? Verdict::Unchanged : Verdict::Changed;
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Unchanged:
      return "unchanged";
    case Verdict::Changed:
      return "changed";
    case Verdict::Unmarked:
      break;
  }
  return "unmarked";
}

std::optional<Tokens> locate(std::string_view request) {
  sip::HeaderReader reader(sip::header_section(request));
  std::optional<std::string_view> from, call_id;
  while (auto field = reader.next()) {
    if (!from && field->canonical == "From") from = field->value;
    if (!call_id && field->canonical == "Call-ID") call_id = field->value;
    // The first header of each name counts; later duplicates are not looked at.
    if (from && call_id) break;
  }
  if (!from || !call_id) return std::nullopt;
  return locate(request, MarkedFields{*from, *call_id});
}

std::optional<Tokens> locate(std::string_view request, const MarkedFields& fields) {
  // A missing tag, like a Call-ID without '@', becomes an empty view and is left to the length
  // check in is_token.
  std::string_view tag = tag_of(fields.from).value_or(std::string_view());
  size_t at = fields.call_id.find('@');
  std::string_view call_id = at == std::string_view::npos ? std::string_view() : fields.call_id.substr(0, at);
  if (!is_token(tag, TAG_SIZE) || !is_token(call_id, CALL_ID_SIZE)) return std::nullopt;
  // Offsets come from subtracting pointers, so both fields must be views into `request` itself,
  // not into a copy.
  return Tokens{static_cast<size_t>(tag.data() - request.data()), static_cast<size_t>(call_id.data() - request.data())};
}

bool seal(std::string& request) {
  auto t = locate(request);
  if (!t) return false;
  // The Call-ID token must be written first, because the tag is a hash of its final text. Both are
  // overwritten in place at the same length, so the offsets in t stay right.
  write_text(whole_hash(request, *t), request.data() + t->call_id, CALL_ID_SIZE);
  write_text(digest::siphash24(KEY, std::string_view(request).substr(t->call_id, CALL_ID_SIZE)),
             request.data() + t->tag, TAG_SIZE);
  return true;
}

Verdict judge(std::string_view request) { return judge_at(request, locate(request)); }

Verdict judge(std::string_view request, const MarkedFields& fields) {
  return judge_at(request, locate(request, fields));
}

}  // namespace sondar::selfmark
