#pragma once

#include <optional>
#include <string>
#include <vector>

#include "change_kind.h"
#include "diff/diff.h"
#include "sip_fields.h"

namespace kelvaro {

/// What a line of the probe's request is for; we build the request, so every
/// sent line's role is known. Lines only one side has are Added or Removed.
enum class LineRole {
  RequestLine,
  Via,
  MaxForwards,
  To,
  From,
  CallId,
  CSeq,
  Contact,
  Allow,
  ContentType,
  ContentLength,
  Blank,
  SdpVersion,
  SdpOrigin,
  SdpSession,
  SdpConnection,
  SdpTime,
  SdpMedia,
  SdpAttribute,
  Other,
  Added,
  Removed
};

/// One field that differs between the sent and the received line.
struct FieldChange {
  std::string field;                          // e.g. "sent_by.host", "m.port", "name"
  std::optional<std::string> sent, received;  // absent on the side that lacks the field
  FieldType type = FieldType::Text;
};

/// One changed line, with the line it became (empty for Added/Removed sides).
struct LineChange {
  LineRole role = LineRole::Other;
  ChangeKind kind = ChangeKind::Unknown;
  std::string sent;                                   // without the line feed; empty when Added
  std::string received;                               // without the line feed; empty when Removed
  std::string replaced_by;                            // the address that took our (or the server's) address's place
  bool port_changed = false;                          // a port changed
  bool to_public_port = false;                        // ... into the public port the daemon saw
  std::optional<unsigned long long> declared_length;  // LengthStale, LengthCorrected, BodyCut
  std::optional<unsigned long long> actual_length;    // the body's real length; unknown when it was cut
  std::vector<FieldChange> fields;
};

/// One hunk of the difference report with its changes classified. Only the
/// first lines of a very long hunk are kept; the rest are counted.
struct ClassifiedHunk {
  std::string note;                         // as the report heads it, e.g. "2c2"
  std::vector<std::string> sent, received;  // the hunk's lines, without line feeds
  std::vector<LineChange> changes;
  size_t sent_left_out = 0, received_left_out = 0;
};

/// Everything the classifier found in one exchange.
struct Rewrites {
  std::vector<ClassifiedHunk> hunks;
  size_t hunks_left_out = 0;
  /// Changes no hunk shows: a Content-Length that arrived as sent but no
  /// longer fits the body.
  std::vector<LineChange> message_changes;
};

/// What the classifier must know about the exchange.
struct Addresses {
  std::string local_ip;                       // written into the request as ours
  std::string server_host;                    // written into the request line and To as the server's
  std::optional<std::string> public_address;  // what the daemon saw
  std::optional<unsigned short> public_port;
};

/// How much of a garbled mirror is classified and reported.
inline constexpr size_t MAX_HUNKS = 40;
inline constexpr size_t MAX_HUNK_LINES = 40;  // per side

/// Classifies the hunks of `diff` (of `sent` against `received`, both whole
/// messages as text).
Rewrites classify_rewrites(const sondar::Diff& diff, const std::string& sent, const std::string& received,
                           const Addresses& addresses);
/// The same, computing the diff.
Rewrites classify_rewrites(const std::string& sent, const std::string& received, const Addresses& addresses);

/// The role a line plays, from its parsed fields.
LineRole role_of(const ParsedLine& line);

/// Stable names for the JSON report, e.g. "via", "sdp_c", "private_to_public".
const char* role_name(LineRole role);
const char* kind_name(ChangeKind kind);

/// Changes that SIP's rules allow (or that only show a proxy on the way).
bool is_harmless(const LineChange& change);

/// What the change means for calls, in one or two sentences.
std::string meaning(const LineChange& change);

}  // namespace kelvaro
