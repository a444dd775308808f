/*
 * Builds two lists of named SIP requests as complete strings: header lines, an empty line and an
 * SDP body. Both lists get their texts from message(), which puts in the line ends and the
 * declared body length. valid() writes its requests out line by line, while invalid() starts from
 * a few good lines and swaps, drops or adds what breaks the request. The two functions build their
 * vector anew on each call, so the caller owns what it gets.
 */
#pragma once

// INVITEs that stretch SIP's grammar, for the daemon's tests: valid ones it
// must mirror byte for byte, invalid ones it must refuse. Written for these
// tests, in the spirit of the public SIP torture tests (folding, escaped
// quotes, compact and long forms mixed, odd letter case, blanks around colons,
// leading zeros, unknown headers and parameters).

#include <string>
#include <vector>

namespace mirror::torture {

// `name` and `why` are bare pointers and must outlive the Message; the lists below give them
// string literals. `text` owns its bytes, which are built at run time. An entry that gives no
// `why`, as in valid(), gets the empty string.
struct Message {
  const char* name;
  std::string text;
  const char* why = "";  // invalid ones: what the refusal names
};

// Lines joined with CR LF, then the empty line and `body`; "@LENGTH@" in the
// lines becomes the body's size (leading zeros kept where written).
inline std::string message(const std::vector<std::string>& lines, const std::string& body) {
  std::string head;
  for (const auto& l : lines) head += l + "\r\n";
  // The search runs before the body is appended, so a body that happens to contain the mark keeps
  // it. Only the first mark is replaced: a second one in the lines would go out as written.
  size_t at = head.find("@LENGTH@");
  // 8 is the length of "@LENGTH@". SDP below has 184 bytes, so "Content-Length: 0000@LENGTH@"
  // becomes "Content-Length: 0000184". Lines without the mark stay as they are, which lets a test
  // declare a wrong length such as -60.
  if (at != std::string::npos) head.replace(at, 8, std::to_string(body.size()));
  // The last header line already ends in CR LF, so this second one makes the empty line that ends
  // the headers.
  return head + "\r\n" + body;
}

// Every line ends in CR LF, the last one too, and those bytes count towards the length. Declared
// before the two functions that use it as the body of their requests.
inline const std::string SDP =
    "v=0\r\no=ann 8211 8211 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
    "a=sendrecv\r\na=ptime:20\r\n";

// One message line per source line, as it would stand on the wire.
// clang-format off
inline std::vector<Message> valid() {
  // An element that starts with a blank or a tab continues the header before it: "FROM\t: ...", "
  // ;" and "\ttag = 9q2" are one From header over three lines. The odd blanks are what is tested,
  // even the one after SIP/2.0 in the third request, so they must not be tidied. CSeq 2147483647
  // is 2^31 - 1, the highest number SIP allows; invalid() has the one after it.
  return {
      {"folding, blanks around colons, escaped quotes",
       message({"INVITE sip:bob@203.0.113.9;transport=udp;x-odd SIP/2.0",
                "tO :",
                "  <sip:bob@203.0.113.9>  ;  tag =  77aa",
                "FROM\t:  \"Ann \\\"The Quote\\\" O\\\\Neill\" <sip:ann@198.51.100.7>",
                "   ;",
                "\ttag = 9q2",
                "Max-Forwards: 0000070",
                "Call-ID   :   fold.8c1@198.51.100.7",
                "Content-Length :  @LENGTH@",
                "cseq:   000017",
                "   INVITE",
                "Via :  SIP /  2.0",
                "  / UDP",
                "     198.51.100.7:5060;branch=z9hG4bKf01d;rport",
                "X-Unheard-Of:   first part",
                " second part",
                "X-Punctuation: ;;,,;=;",
                "Content-Type: application/sdp"},
               SDP)},
      {"compact forms and odd case mixed with long ones",
       message({"INVITE sips:carol@example.test SIP/2.0",
                "v: SIP/2.0/TCP a.example.test;branch=z9hG4bK1 , SIP/2.0/UDP b.example.test:05060",
                "  ;branch=z9hG4bK2;received=192.0.2.4",
                "VIA: SIP/2.0/UDP c.example.test;branch=z9hG4bK3",
                "vIa  : SIP/2.0/SCTP d.example.test;branch=z9hG4bK4;ttl=1;maddr=239.255.255.1",
                "f: <sips:dave@example.test>;tag=4k",
                "T: \"Carol\"<sips:carol@example.test>",
                "i: compact.29@example.test",
                "CSEQ: 2147483647 INVITE",
                "m: <sips:dave@d.example.test;ob>;+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-000000000001>\"",
                "k: timer, 100rel",
                "s: A \"quoted\" subject",
                "c: application/sdp",
                "l: @LENGTH@"},
               SDP)},
      {"escaped characters, unknown parameters, tabs in the request line",
       message({"INVITE\tsip:%65rin%20x@example.test;unknownparam;other=%41  SIP/2.0 ",
                "To: sip:%65rin@example.test",
                "From: <sip:frank%40home@example.test;lr>;tag=fe;newparam=newvalue",
                "Call-ID: esc.%31@example.test",
                "CSeq: 9 INVITE",
                "Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=z9hG4bKesc;unknown-no-value",
                "Contact: <sip:frank@[2001:db8::9]:5070;transport=udp>;expires=0060",
                "Date: Sat, 13 Nov 2010 23:29:00 GMT",
                "Content-Length: 0000@LENGTH@"},
               SDP)},
      {"one Via per line, spelt four ways",
       message({"INVITE sip:grace@192.0.2.1:5060 SIP/2.0", "Via: SIP/2.0/UDP h1.test;branch=z9hG4bKa",
                "v: SIP/2.0/UDP h2.test;branch=z9hG4bKb", "V: SIP/2.0/UDP h3.example.test;branch=z9hG4bKc",
                "via: SIP/2.0/UDP h4.test;branch=z9hG4bKd", "From: sip:heidi@example.test;tag=1",
                "To: sip:grace@192.0.2.1", "Max-Forwards: 70", "User-Agent: four-vias/1.0", "Call-ID: fourvias", "CSeq: 1 INVITE", "Content-Length: @LENGTH@"},
               SDP)},
  };
}

// clang-format on

inline std::vector<Message> invalid() {
  // The headers that the requests made by `with` share. An entry must not bring its own From, To
  // or Call-ID unless the repetition is the point, as in "two Call-IDs".
  const std::vector<std::string> dialog = {"From: <sip:ann@198.51.100.7>;tag=1", "To: <sip:bob@203.0.113.9>",
                                           "Call-ID: bad@198.51.100.7"};
  // Puts the request line first, then the shared headers, then the entry's own, so an entry spells
  // out little more than what is wrong with it.
  auto with = [&](const std::string& line, std::vector<std::string> extra) {
    std::vector<std::string> lines = {line};
    lines.insert(lines.end(), dialog.begin(), dialog.end());
    lines.insert(lines.end(), extra.begin(), extra.end());
    return message(lines, SDP);
  };
  const std::string line = "INVITE sip:bob@203.0.113.9 SIP/2.0";
  const std::string via = "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKbad";
  const std::string cseq = "CSeq: 3 INVITE";
  // Gives the true body size, so that an entry about another header is not refused for its length
  // instead.
  const std::string length = "Content-Length: @LENGTH@";
  // Each entry should break one thing only, or the refusal could name something other than its
  // `why`. "two Content-Lengths" gets 184 from the mark and then 0 in the compact form. "no To"
  // calls message() directly, since `with` would add the shared To.
  return {
      {"empty Via parameters", with(line, {"Via: SIP/2.0/UDP 198.51.100.7;;,;,,", cseq, length}), "Via"},
      {"Via without a host", with(line, {"Via: SIP/2.0/UDP ;branch=z9hG4bK1", cseq, length}), "Via"},
      {"negative Content-Length", with(line, {via, cseq, "Content-Length: -60"}), "Content-Length"},
      {"unterminated quote", with(line, {via, cseq, "Contact: \"Ann <sip:ann@198.51.100.7>", length}), "quoted"},
      {"request URI in angle brackets", with("INVITE <sip:bob@203.0.113.9> SIP/2.0", {via, cseq, length}),
       "request line"},
      {"blank inside the request URI", with("INVITE sip:bob@203.0.113.9; lr SIP/2.0", {via, cseq, length}),
       "request line"},
      {"headers in the request URI", with("INVITE sip:bob@203.0.113.9?Subject=hi SIP/2.0", {via, cseq, length}),
       "request line"},
      {"other SIP version", with("INVITE sip:bob@203.0.113.9 SIP/2.1", {via, cseq, length}), "request line"},
      {"date not in GMT", with(line, {via, cseq, "Date: Sat, 13 Nov 2010 23:29:00 PST", length}), "Date"},
      {"CSeq of another method", with(line, {via, "CSeq: 3 OPTIONS", length}), "CSeq"},
      {"CSeq number too large", with(line, {via, "CSeq: 2147483648 INVITE", length}), "CSeq"},
      {"two Call-IDs", with(line, {via, cseq, "i: second@198.51.100.7", length}), "repeated"},
      {"two Content-Lengths", with(line, {via, cseq, length, "l: 0"}), "repeated"},
      {"a line that is no header", with(line, {via, cseq, "just words", length}), "header line"},
      {"no To", message({line, via, "From: <sip:a@b>;tag=1", "Call-ID: x", cseq, length}, SDP), "missing"},
  };
}

}  // namespace mirror::torture
