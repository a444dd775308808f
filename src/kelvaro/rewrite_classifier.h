#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line_list.h"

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

/// What happened to a changed line.
enum class ChangeKind {
  PrivateToPublic,  // our local address replaced by the public address the daemon saw
  AddressReplaced,  // our local address replaced by some other address
  PortChanged,      // only a port number differs
  LengthCorrected,  // Content-Length fitted to a body that was rewritten
  Unknown,
};

/// One changed line, with the line it became (empty for Added/Removed sides).
struct LineChange {
  LineRole role;
  ChangeKind kind;
  std::string sent;           // without the line feed; empty when Added
  std::string received;       // without the line feed; empty when Removed
  std::string replaced_by;    // the address that took our local address's place
  bool port_changed = false;  // a port changed too
};

/// One hunk of the difference report with its changes classified.
struct ClassifiedHunk {
  std::string note;                         // as the report heads it, e.g. "2c2"
  std::vector<std::string> sent, received;  // the hunk's lines, without line feeds
  std::vector<LineChange> changes;
};

/// Classifies every hunk of `sent` against `received`. `local_ip` is the
/// address written into the request; `public_address` what the daemon saw.
std::vector<ClassifiedHunk> classify_rewrites(const LineList& sent, const LineList& received,
                                              const std::string& local_ip,
                                              const std::optional<std::string>& public_address);

/// Stable names for the JSON report, e.g. "via", "sdp_c", "private_to_public".
const char* role_name(LineRole role);
const char* kind_name(ChangeKind kind);

/// What the change means for calls, in one sentence.
std::string meaning(const LineChange& change);

}  // namespace kelvaro
