#pragma once

#include <cstddef>
#include <iterator>

namespace kelvaro {

/// What happened to a changed line, named by the most telling of its field changes.
enum class ChangeKind {
  PrivateToPublic,         // our local address replaced by the public address the daemon saw
  AddressReplaced,         // our local address replaced by some other address
  ServerAddressReplaced,   // the server's address (request line, To) replaced by another
  PortChanged,             // a port changed, and no address
  IdentifierChanged,       // Call-ID, tag, branch or CSeq number replaced
  LengthCorrected,         // Content-Length fitted to a body that was rewritten
  LengthStale,             // Content-Length no longer the body's length
  BodyCut,                 // the body's end lost: the daemon read only the declared length
  BodyRemoved,             // the whole body removed
  MaxForwardsDecremented,  // a proxy on the way counted its hop
  ProxyHeaderAdded,        // a proxy on the way added its Via or Record-Route
  PrivateAddressAdded,     // an added line carries our local address
  LineAdded,
  LineRemoved,
  NameForm,    // only the header name's letter case or compact/long form
  Whitespace,  // only white space
  Unknown,
};

/// Whether SIP's rules allow a change of this kind (or it only shows a proxy on the way).
enum class Harm {
  Harmful,
  Harmless,
  HarmlessOutsideStrictLines,  // harmless except in the request line and SDP, which allow single spaces only
};

/// Everything the probe says about one kind, so that a new kind needs one row here.
struct ChangeKindFacts {
  ChangeKind kind;
  const char* name;  // stable name for the JSON report
  int priority;      // among a line's field changes the lowest names the line
  Harm harm;
  const char* sentence;  // what it means for calls, unless the line's role or values say more
};

/// Kinds that never come from a single field's change rank after all others.
inline constexpr int NOT_FROM_FIELDS = 100;

inline constexpr ChangeKindFacts CHANGE_KINDS[] = {
    {ChangeKind::PrivateToPublic, "private_to_public", 0, Harm::Harmful,
     "The router replaces your phone's address in this line, so the provider sees the router instead of your phone."},
    {ChangeKind::AddressReplaced, "address_replaced", 1, Harm::Harmful,
     "The router replaces your phone's address in this line with another one."},
    {ChangeKind::ServerAddressReplaced, "server_address_replaced", 2, Harm::Harmful,
     "The router replaces the provider's address in this line."},
    {ChangeKind::PortChanged, "port_changed", 3, Harm::Harmful,
     "The router changes a port in this line, so answers may go to a port your phone does not listen on."},
    {ChangeKind::IdentifierChanged, "identifier_changed", 4, Harm::Harmful,
     "The router replaces an identifier of the call, so the two ends may not agree which call a message belongs to."},
    {ChangeKind::LengthCorrected, "length_corrected", NOT_FROM_FIELDS, Harm::Harmful,
     "The router fits the body length to the body it rewrote; this follows from the other changes."},
    {ChangeKind::LengthStale, "length_stale", NOT_FROM_FIELDS, Harm::Harmful,
     "The router changed the body but left Content-Length as it was."},
    {ChangeKind::BodyCut, "body_cut", NOT_FROM_FIELDS, Harm::Harmful, "The end of the body was lost on the way."},
    {ChangeKind::BodyRemoved, "body_removed", NOT_FROM_FIELDS, Harm::Harmful,
     "The router removed the SDP body, your phone's offer of audio: the provider gets a call without media, so calls "
     "fail or have no sound."},
    {ChangeKind::MaxForwardsDecremented, "max_forwards_decremented", 6, Harm::Harmless,
     "A SIP proxy on the way counted its hop (Max-Forwards went down): harmless by SIP's rules."},
    {ChangeKind::ProxyHeaderAdded, "proxy_header_added", NOT_FROM_FIELDS, Harm::Harmless,
     "A SIP proxy on the way added its own Via header, as SIP proxies do, so answers return through it: harmless by "
     "SIP's rules."},
    {ChangeKind::PrivateAddressAdded, "private_address_added", NOT_FROM_FIELDS, Harm::Harmful,
     "A line carrying your phone's private address was added on the way: the provider sees an address it cannot "
     "reach, which some phones and servers then use by mistake."},
    {ChangeKind::LineAdded, "line_added", NOT_FROM_FIELDS, Harm::Harmful,
     "A line was added on the way; the provider sees a request your phone did not send."},
    {ChangeKind::LineRemoved, "line_removed", NOT_FROM_FIELDS, Harm::Harmful,
     "A line was removed on the way; the provider misses part of what your phone sent."},
    {ChangeKind::NameForm, "name_form", 7, Harm::Harmless,
     "Only the header name is written differently (letter case or compact form): harmless by SIP's rules."},
    {ChangeKind::Whitespace, "whitespace", 8, Harm::HarmlessOutsideStrictLines,
     "Only white space changed: harmless by SIP's rules."},
    {ChangeKind::Unknown, "unknown", 5, Harm::Harmful,
     "This line was changed in a way the probe cannot explain; calls may fail in odd ways."},
};

// One row per kind, in the enum's order, so a kind added without its row
// does not compile instead of quietly counting as harmful and unnamed.
static_assert(std::size(CHANGE_KINDS) == static_cast<std::size_t>(ChangeKind::Unknown) + 1);
constexpr bool change_kinds_in_order() {
  for (std::size_t i = 0; i < std::size(CHANGE_KINDS); ++i)
    if (CHANGE_KINDS[i].kind != static_cast<ChangeKind>(i)) return false;
  return true;
}
static_assert(change_kinds_in_order());

/// The row of `kind`.
constexpr const ChangeKindFacts& facts_of(ChangeKind kind) { return CHANGE_KINDS[static_cast<std::size_t>(kind)]; }

}  // namespace kelvaro
