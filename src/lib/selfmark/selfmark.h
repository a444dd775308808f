#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The probe's self-check mark: two of the request's random tokens are derived
// from the rest of it, so that whoever receives the request can tell, with
// nothing but the request, whether it is a probe's request that arrived as
// built, one changed on the way, or anybody else's.
//
//   call_id = text(SipHash-2-4(KEY, request with both tokens as '*'), 10)
//   tag     = text(SipHash-2-4(KEY, call_id), 8)
//
// `call_id` is the Call-ID's part before '@', `tag` the From header's tag
// parameter; text(h, n) writes n characters of ALPHABET, least significant
// base-33 digit of h first. The key is public: any client may carry the mark.
// A request whose tag is not text(hash(call_id), 8) is unmarked (a random
// one passes with probability 33^-8, about 2^-40); a marked one is unchanged
// when its Call-ID token matches the hash of the whole, else changed (a
// change passes unnoticed with probability 33^-10, about 2^-50).
namespace sondar::selfmark {

/// The tokens' characters: lower-case letters and digits, no i, l, o.
inline constexpr std::string_view ALPHABET = "abcdefghjkmnpqrstuvwxyz0123456789";
inline constexpr size_t TAG_SIZE = 8;
inline constexpr size_t CALL_ID_SIZE = 10;
/// What the tokens' characters are hashed as.
inline constexpr char PLACEHOLDER = '*';
/// The SipHash key: the 16 ASCII bytes of "kelvaro-selfmark".
inline constexpr std::string_view KEY_TEXT = "kelvaro-selfmark";

/// The header fields of the probe's request, in its order, by their names as
/// registered; each appears once.
inline constexpr std::array<std::string_view, 10> PROBE_HEADERS = {
    "Via", "Max-Forwards", "To", "From", "Call-ID", "CSeq", "Contact", "Allow", "Content-Type", "Content-Length"};

enum class Verdict { Unchanged, Changed, Unmarked };
/// "unchanged", "changed" or "unmarked", as the log and the metrics write it.
std::string_view verdict_name(Verdict verdict);

/// Where the two tokens stand in a request (offsets of their first character).
struct Tokens {
  size_t tag;
  size_t call_id;
};
/// The values the tokens are read from: the first From's and the first
/// Call-ID's, views into the request; empty when it has none.
struct MarkedFields {
  std::string_view from;
  std::string_view call_id;
};
/// The tokens of a request (start line, header fields, empty line, body):
/// the first From's tag and the first Call-ID's part before '@', each of
/// exactly its size in ALPHABET; nullopt when either is not there.
std::optional<Tokens> locate(std::string_view request);
/// The same from the fields a reader of the request already found, so that
/// it is not read a second time.
std::optional<Tokens> locate(std::string_view request, const MarkedFields& fields);

/// Writes the mark into a request that has both tokens (of any value in
/// ALPHABET); answers false, leaving it as it was, when it has not.
bool seal(std::string& request);

/// The request's verdict. Allocates nothing.
Verdict judge(std::string_view request);
Verdict judge(std::string_view request, const MarkedFields& fields);

}  // namespace sondar::selfmark
