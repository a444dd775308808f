#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

/// What a field holds, which tells what a change of it means.
enum class FieldType {
  Name,        // a header name as written
  Host,        // an address or host name
  Port,        // a port number
  Number,      // a count (Max-Forwards, Content-Length)
  Identifier,  // a token that ties messages together (Call-ID, tag, branch, CSeq number)
  Text,        // anything else
};

/// One field of a line, e.g. {"uri.host", "10.0.0.2", Host}.
struct Field {
  std::string name;
  std::string value;
  FieldType type;
};

/// What kind of line it is.
enum class LineShape { RequestLine, Header, Blank, Sdp, Other };

/// A SIP or SDP line taken apart into its fields. White space between the
/// parts is not kept, so two lines that differ only in white space give the
/// same fields.
struct ParsedLine {
  LineShape shape = LineShape::Other;
  std::string key;        // what pairs a sent line with a received one: "request_line", "via", "sdp:c", ...
  std::string canonical;  // a header's registered name ("Via" for "v" or "VIA"); empty for the others
  std::vector<Field> fields;
};

/// Parses one line (without its line end). Lines beyond a few kilobytes, and
/// fields beyond a few dozen, are kept whole as text: a hostile mirror must
/// not make parsing cost more than the line itself.
ParsedLine parse_line(std::string_view line);

}  // namespace kelvaro
