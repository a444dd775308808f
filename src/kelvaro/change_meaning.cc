// Names and plain-language meanings of the classifier's roles and kinds.
#include <optional>
#include <string>

#include "rewrite_classifier.h"

namespace kelvaro {
namespace {

// A range test: the SDP roles must stay one unbroken block of the enum from SdpVersion to
// SdpAttribute, or is_harmless applies the wrong white space rule to a line.
bool is_sdp(LineRole role) { return role >= LineRole::SdpVersion && role <= LineRole::SdpAttribute; }

// What an address change means in the lines where it says more than the kind's sentence.
std::optional<std::string> address_meaning(const LineChange& c) {
  // Only the Via text depends on whether the new address is the public one; the other roles read
  // the same for both kinds. An empty result sends meaning() back to the kind's sentence.
  const bool public_one = c.kind == ChangeKind::PrivateToPublic;
  switch (c.role) {
    case LineRole::Via:
      return public_one ? "The router puts its own address into the Via header, so answers to your phone go through it."
                        : "The router puts another address into the Via header, so answers to your phone go there.";
    case LineRole::Contact:
      return "The router replaces your phone's contact address, so the provider reaches your phone only through the "
             "router.";
    case LineRole::SdpOrigin:
    case LineRole::SdpConnection:
      return "The router replaces your phone's address in the SDP: audio may go one way or be lost.";
    case LineRole::CallId:
      return "The router rewrites the Call-ID, so the two ends may not agree which call a message belongs to.";
    default:
      return std::nullopt;
  }
}

// Two outcomes by the body's real size. Declared 150 and actual 162: the provider reads 150 bytes
// and the last 12 are lost. Declared 150 and actual 140: it waits for 10 more or refuses. An
// unknown actual size is told as the longer case.
std::string length_meaning(const LineChange& c) {
  const std::string declared = c.declared_length ? std::to_string(*c.declared_length) : "?";
  std::string head = "The router changed the body but left Content-Length at " + declared + " bytes while the body is ";
  // Testing for an absent actual length first keeps the dereferences here and in the last return
  // valid; an absent declared length counts as 0 and prints as a question mark.
  if (!c.actual_length || *c.actual_length > c.declared_length.value_or(0))
    return head + (c.actual_length ? std::to_string(*c.actual_length) + " bytes" : "longer") +
           ": the provider reads only the first " + declared +
           " bytes, so the end of the call offer is lost (over TCP the rest is taken for the start of another "
           "message).";
  return head + std::to_string(*c.actual_length) +
         " bytes: the provider waits for bytes that never come (TCP) or refuses the request (UDP).";
}

}  // namespace

// The switch has no default, so compilers that check enum switches can report a role without a
// name. SDP names end in the line's type letter, as in sdp_m for SdpMedia.
const char* role_name(LineRole role) {
  switch (role) {
    case LineRole::RequestLine:
      return "request_line";
    case LineRole::Via:
      return "via";
    case LineRole::MaxForwards:
      return "max_forwards";
    case LineRole::To:
      return "to";
    case LineRole::From:
      return "from";
    case LineRole::CallId:
      return "call_id";
    case LineRole::CSeq:
      return "cseq";
    case LineRole::Contact:
      return "contact";
    case LineRole::Allow:
      return "allow";
    case LineRole::ContentType:
      return "content_type";
    case LineRole::ContentLength:
      return "content_length";
    case LineRole::Blank:
      return "blank";
    case LineRole::SdpVersion:
      return "sdp_v";
    case LineRole::SdpOrigin:
      return "sdp_o";
    case LineRole::SdpSession:
      return "sdp_s";
    case LineRole::SdpConnection:
      return "sdp_c";
    case LineRole::SdpTime:
      return "sdp_t";
    case LineRole::SdpMedia:
      return "sdp_m";
    case LineRole::SdpAttribute:
      return "sdp_a";
    case LineRole::Other:
      return "other";
    case LineRole::Added:
      return "added";
    case LineRole::Removed:
      return "removed";
  }
  return "other";
}

const char* kind_name(ChangeKind kind) { return facts_of(kind).name; }

// The kind's row decides, and the role matters for just one verdict: Whitespace is harmless in a
// Via line but not in the request line or an SDP line such as sdp_m.
bool is_harmless(const LineChange& c) {
  switch (facts_of(c.kind).harm) {
    case Harm::Harmless:
      return true;
    case Harm::HarmlessOutsideStrictLines:
      return c.role != LineRole::RequestLine && !is_sdp(c.role);
    case Harm::Harmful:
      break;
  }
  return false;
}

namespace {

// The meaning where the line's role or values say more than the kind's sentence.
std::optional<std::string> specific_meaning(const LineChange& c) {
  // A case without a fitting role or value ends with no text, and meaning() then uses the sentence
  // in the kind's row.
  switch (c.kind) {
    case ChangeKind::PrivateToPublic:
    case ChangeKind::AddressReplaced:
      return address_meaning(c);
    case ChangeKind::ServerAddressReplaced:
      if (c.role == LineRole::RequestLine)
        return "The router sends the request to another address of the provider than the one your phone called; the "
               "provider may not take the call as its own and refuse it.";
      if (c.role == LineRole::To)
        return "The router changes the provider's address in the To header; the provider may not take the call as "
               "addressed to it.";
      break;
    case ChangeKind::PortChanged:
      // The role is tested before to_public_port, so an audio port replaced by the public port
      // still gets the text about audio.
      if (c.role == LineRole::SdpMedia)
        return "The router changes the audio port in the SDP: audio then depends on the router forwarding that port, "
               "and may go one way or be lost.";
      if (c.to_public_port)
        return "The router writes its public port in place of your phone's port, so answers and calls reach your "
               "phone only while the router keeps that port open for it.";
      break;
    case ChangeKind::IdentifierChanged:
      // An identifier replaced in another role, such as a tag in From, keeps the kind's general
      // sentence.
      switch (c.role) {
        case LineRole::Via:
          return "The router changes the transaction id (branch) in the Via header, so answers may not be matched to "
                 "your phone's request.";
        case LineRole::CSeq:
          return "The router changes the sequence number (CSeq), so answers may not be matched to your phone's "
                 "request.";
        case LineRole::SdpOrigin:
          return "The router changes the SDP session's id or version; later changes of the call's media may be "
                 "refused.";
        case LineRole::CallId:
          return "The router replaces the Call-ID, so your phone and the provider may not agree which call a message "
                 "belongs to.";
        default:
          break;
      }
      break;
    case ChangeKind::LengthStale:
      return length_meaning(c);
    case ChangeKind::BodyCut:
      return "The end of the body was lost on the way: the daemon read only the " +
             (c.declared_length ? std::to_string(*c.declared_length) : std::string("?")) +
             " bytes the stale Content-Length declares, as a provider would.";
    case ChangeKind::ProxyHeaderAdded:
      // One kind covers both headers a proxy adds, and its row speaks of Via, so the received line
      // is parsed again to tell Record-Route apart.
      if (parse_line(c.received).canonical == "Record-Route")
        return "A SIP proxy on the way asks to stay in the path of the call (Record-Route): harmless by SIP's rules.";
      break;
    case ChangeKind::Whitespace:
      // Asking is_harmless keeps text and verdict in step: the row's sentence calls the change
      // harmless, which must not be printed for the lines where it is not.
      if (!is_harmless(c))
        return "Only white space changed, but SIP's request line and SDP allow single spaces only: a strict provider "
               "may refuse the request.";
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The more specific text wins; otherwise the row's sentence fills in, so a new kind has a meaning
// without any code here.
std::string meaning(const LineChange& c) { return specific_meaning(c).value_or(facts_of(c.kind).sentence); }

}  // namespace kelvaro
