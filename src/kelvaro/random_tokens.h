#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "selfmark/selfmark.h"

// The random parts of the probe's request, so that no two runs look alike to
// a router that remembers dialogs. Seeded differently on every run.
namespace kelvaro::tokens {

// The self-check mark writes two of the tokens: all share its alphabet.
inline constexpr std::string_view TOKEN_CHARS = sondar::selfmark::ALPHABET;

/// `length` characters, each drawn independently and uniformly from `chars`.
std::string random_string(size_t length = 6, std::string_view chars = TOKEN_CHARS);
/// A From tag: random_string(8).
std::string tag();
/// A Via branch: "z9hG4bK" followed by random_string(8).
std::string branch();
/// The Call-ID's local part: random_string(10).
std::string call_id();
/// A CSeq number: a uniform integer from 0 to 998 in decimal.
std::string cseq();
/// Re-seeds the generator (tests only; runs are seeded from the system).
void seed(uint64_t value);

}  // namespace kelvaro::tokens
