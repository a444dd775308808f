#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// SIP message text as RFC 3261 writes it: header names and their compact
// forms, header fields (folding, white space around the colon), SIP URIs.
// Views into the caller's text; nothing here allocates except unfold().
namespace sondar::sip {

/// A header name as registered, with its one-letter compact form ('\0' if none).
struct HeaderName {
  std::string_view name;
  char compact;
};

/// Every header name this library knows: RFC 3261's, plus every one that has a compact form.
std::span<const HeaderName> known_headers();

/// The registered spelling of a header name written in any case, long or
/// compact ("v", "VIA" and "Via" give "Via"); empty when the name is unknown.
std::string_view canonical_name(std::string_view written);

/// Whether `written` (any case, long or compact) names the header `name`;
/// unknown names compare by their letters, case ignored.
bool is_header(std::string_view written, std::string_view name);

/// Whether `c` may appear in an RFC 3261 token: alphanumerics and -.!%*_+`'~
bool is_token_char(char c);
/// Whether `text` is a non-empty token (header names, methods, parameter names).
bool is_token(std::string_view text);

/// `s` without spaces, tabs and line ends at both ends (LWS, folding included).
std::string_view trim_lws(std::string_view s);

/// The offset of the first `c` at or after `from` that lies outside quoted
/// strings (inside one a backslash escapes the next character); npos when
/// none. `from` must itself lie outside quotes, e.g. 0 or just past an earlier
/// find. Separators of header values (',' ';') are found this way.
size_t find_unquoted(std::string_view text, char c, size_t from = 0);

/// Whether every quoted string in `text` ends.
bool quotes_closed(std::string_view text);

/// One header field as it stands in a message.
struct HeaderField {
  std::string_view name;       // as written, without the white space before the colon
  std::string_view canonical;  // canonical_name(name); empty when unknown
  std::string_view value;      // after the colon, LWS trimmed at both ends; folded lines inside as written
  std::string_view raw;        // the whole field, continuation lines included, without its final line end
};

/// Parses one header field: a single line, or a line with its folded
/// continuation lines; a trailing line end is ignored. No value when the text
/// is no header field (no colon, or the name is not a token).
std::optional<HeaderField> parse_header_field(std::string_view text);

/// `value` with each line end and the white space around it turned into one space (RFC 3261 7.3.1).
std::string unfold(std::string_view value);

/// The header fields of a message, one at a time, allocating nothing. Lines
/// end in CR LF or a bare LF; a line beginning with a space or tab continues
/// the field before it.
class HeaderReader {
 public:
  /// `section` starts at the first header line; header_section() finds it in a whole message.
  explicit HeaderReader(std::string_view section) : text_(section) {}

  /// The next field; nullopt at the empty line or the end. A line that is no
  /// header field comes back with an empty name and its text in `raw`.
  std::optional<HeaderField> next();

  /// Offset in `section` just past the empty line once it has been read, else how far reading got.
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};

/// The header lines of a message: everything after its start line (request or status line).
std::string_view header_section(std::string_view message);

/// Whether `text` is a URI with scheme sip: or sips: (any case), something
/// after the colon, and no blank, control character, '<', '>' or '"' in it.
bool is_sip_uri(std::string_view text);

}  // namespace sondar::sip
