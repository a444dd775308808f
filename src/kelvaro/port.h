#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvaro {

/// A port as the user gave it, read once: the text is what is printed and
/// written into the request, the number what the checks and sockets use.
class Port {
 public:
  Port() = default;
  Port(std::string text);  // NOLINT(google-explicit-constructor): settings are written as text
  Port(const char* text) : Port(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& text() const { return text_; }

  /// The decimal value when the text is one to six digits (the most the
  /// classic options accept), else nullopt.
  std::optional<unsigned long> value() const { return value_; }

  /// One to six digits: what the classic options check; such a text may
  /// still be no port (0, above 65535), which then fails the test itself.
  bool six_digits() const { return value_.has_value(); }

  /// A port a server can listen on: 1 to 65535, five digits at most.
  bool in_range() const;

  /// The value a socket call takes (0 to 65535); nullopt above.
  std::optional<unsigned short> for_socket() const;

  friend bool operator==(const Port& a, std::string_view text) { return a.text_ == text; }
  friend std::ostream& operator<<(std::ostream& out, const Port& p) { return out << p.text_; }

 private:
  std::string text_;
  std::optional<unsigned long> value_;
};

}  // namespace kelvaro
