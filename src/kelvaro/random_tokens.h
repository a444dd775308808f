#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro {

/// Random tokens for the probe request. Seeded differently on every run.
class Utils {
 public:
  static constexpr std::string_view DEFAULT_CHARS = "abcdefghjkmnpqrstuvwxyz0123456789";

  /// `length` characters, each drawn independently and uniformly from `chars`.
  static std::string random_string(size_t length = 6, std::string_view chars = DEFAULT_CHARS);
  /// random_string(8).
  static std::string generate_tag();
  /// "z9hG4bK" followed by random_string(8).
  static std::string generate_branch();
  /// random_string(10).
  static std::string generate_callid();
  /// A uniform integer from 0 to 998 in decimal.
  static std::string generate_cseq();
  /// Re-seeds the generator (tests only; runs are seeded from the system).
  static void seed(uint64_t value);
};

}  // namespace kelvaro
