#include "invite_request.h"

#include <utility>

#include "address_form.h"
#include "deadline_socket.h"
#include "response_reader.h"
#include "sondar_config.h"
#include "random_tokens.h"
#include "selfmark/selfmark.h"
#include "text/text.h"
#include "udp_answers.h"

namespace kelvaro {
namespace {

// The port a socket call takes; a value above 65535 fails the step like any
// other refusal of the socket layer.
unsigned short port_for_socket(const Port& port) {
  if (auto number = port.for_socket()) return *number;
  throw StepError{StepError::Other, std::make_error_code(std::errc::invalid_argument).message()};
}

// Prints the error line of a failed step: one text for an exceeded time limit,
// another for every other failure, each followed by the failure's own text.
// A failure the socket layer did not name gets the step's own kind.
void report(Console& console, const StepError& e, const std::string& on_timeout, const std::string& otherwise,
            FailureKind step_kind = FailureKind::Other) {
  FailureKind kind = step_kind;
  if (e.kind == StepError::Expired) kind = FailureKind::Timeout;
  if (e.kind == StepError::Refused) kind = FailureKind::ConnectRefused;
  if (e.kind == StepError::AddressInUse) kind = FailureKind::LocalPortBusy;
  console.error((e.kind == StepError::Expired ? on_timeout : otherwise) + ": " + e.text, kind);
}

// The server's addresses over `family`; with none chosen IPv4 as always, and
// IPv6 only for a server without an IPv4 address (then the IPv4 lookup's
// error stands when both fail).
std::vector<asio::ip::address> resolve_server(asio::io_context& io, const std::string& host, IpFamily family,
                                              std::error_code& ec) {
  asio::ip::udp::resolver resolver(io);
  const std::string name = bare_host(host);
  std::vector<asio::ip::address> found;
  auto lookup = [&](const asio::ip::udp& protocol, std::error_code& error) {
    auto results = resolver.resolve(protocol, name, "", asio::ip::resolver_base::flags(), error);
    if (!error)
      for (const auto& entry : results) found.push_back(entry.endpoint().address());
    if (!error && found.empty()) error = asio::error::host_not_found;
  };
  if (family != IpFamily::V6) lookup(asio::ip::udp::v4(), ec);
  if (family == IpFamily::V6 || (family == IpFamily::Any && found.empty())) {
    std::error_code v6_error;
    lookup(asio::ip::udp::v6(), v6_error);
    if (family == IpFamily::V6 || !found.empty()) ec = v6_error;
  }
  return found;
}

}  // namespace

// The socket of one test and the server's addresses, resolved once by get_local_ip.
struct Request::Io {
  DeadlineSocket socket;
  std::vector<asio::ip::address> server_addresses;  // all of one family
};

Request::Request(Console& console, std::string server_ip, Port server_port, Transport transport, Port local_port,
                 std::optional<std::string> local_ip, IpFamily family)
    : console_(console),
      server_ip_(std::move(server_ip)),
      server_port_(std::move(server_port)),
      transport_(transport),
      local_port_(std::move(local_port)),
      family_(family),
      io_(std::make_unique<Io>()) {
  local_ip_ = local_ip ? *local_ip : get_local_ip();
}

Request::~Request() = default;

unsigned short Request::socket_local_port() const { return io_->socket.local_port(); }

unsigned Request::sends() const { return io_->socket.sends(); }

std::string Request::get_local_ip() {
  std::error_code ec;
  io_->server_addresses = resolve_server(io_->socket.context(), server_ip_, family_, ec);
  if (ec) {
    console_.error("Couldn't get the server address (" + server_ip_ + "): " + ec.message(), FailureKind::ResolveFailed);
    throw ProbeExit{1};
  }

  // Connecting a UDP socket sends nothing; it only makes the system pick the
  // route, and so the local address. The port does not matter for the route.
  unsigned short port = server_port_.for_socket().value_or(0);
  if (port == 0) port = 5060;
  asio::ip::udp::socket socket(io_->socket.context());
  asio::ip::udp::endpoint local;
  const asio::ip::address& server = io_->server_addresses.front();
  socket.open(server.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(server, port), ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    console_.error("Couldn't get local IP: " + ec.message(), FailureKind::LocalAddressUnknown);
    throw ProbeExit{1};
  }
  return local.address().to_string();
}

bool Request::connect() {
  const std::string label(transport_label(transport_));
  console_.debug("Connecting to the server (" + label + ":" + host_port(server_ip_, server_port_.text()) + ") ...");
  try {
    std::error_code ec;
    auto local_address = asio::ip::make_address(local_ip_, ec);
    if (ec) throw StepError{StepError::Other, ec.message()};
    const unsigned short server_port = port_for_socket(server_port_);

    if (transport_ == Transport::Udp) {
      // Binding and connecting a UDP socket never waits on the network, so the
      // time limit cannot be reached here.
      io_->socket.open_udp(asio::ip::udp::endpoint(local_address, port_for_socket(local_port_)),
                           asio::ip::udp::endpoint(io_->server_addresses.front(), server_port));
      // A datagram lost either way costs a resend, not the test; the answers
      // to the resends are the same datagrams again.
      io_->socket.resend_after({std::begin(UDP_RESEND_GAPS), std::end(UDP_RESEND_GAPS)});
      io_->socket.set_joiner([answers = std::make_shared<UdpAnswers>()](
                                 std::string_view datagram, std::string& stream) { answers->add(datagram, stream); });
    } else {
      // Each address of the server in turn, each on a fresh socket from our local address.
      std::vector<asio::ip::tcp::endpoint> peers;
      for (const auto& address : io_->server_addresses) peers.emplace_back(address, server_port);
      io_->socket.connect_tcp(asio::ip::tcp::endpoint(local_address, 0), peers, Clock::now() + TIMEOUT);
    }
  } catch (const StepError& e) {
    report(console_, e, "Timeout when connecting the server via " + label, "Couldn't create the " + label + " socket");
    return false;
  }
  return true;
}

bool Request::send() {
  if (!connect()) return false;
  const std::string label(transport_label(transport_));
  if (tls_identity_) {
    try {
      tls_facts_ = start_tls(io_->socket, *tls_identity_, Clock::now() + TIMEOUT);
    } catch (const StepError& e) {
      report(console_, e, "Timeout in the TLS handshake", "TLS handshake failed", FailureKind::TlsHandshakeFailed);
      return false;
    }
  }
  console_.debug("Sending the SIP request to the server ...");
  try {
    console_.debug("Sent from " + io_->socket.connection_text() + ":");
    console_.out << FRAME_TOP << "\n" << request_ << FRAME_BOTTOM << "\n";
    io_->socket.send(request_, Clock::now() + TIMEOUT);
  } catch (const StepError& e) {
    report(console_, e, "Timeout sending the request via " + label, "Couldn't send the request via " + label);
    return false;
  }
  return true;
}

InviteRequest::InviteRequest(Console& console, std::string server_ip, Port server_port, Transport transport,
                             Port local_port, std::optional<std::string> local_ip, IpFamily family)
    : Request(console, std::move(server_ip), std::move(server_port), transport, std::move(local_port),
              std::move(local_ip), family) {
  request_ = build_request();
}

std::string InviteRequest::build_request() const {
  static constexpr std::string_view DIGITS = "0123456789";
  const std::string& ip = local_ip_;
  std::string body;
  body += "v=" + tokens::random_string(1, DIGITS) + "\r\n";
  body += "o=" + tokens::random_string(8) + " " + tokens::random_string(8, DIGITS) + " " +
          tokens::random_string(7, DIGITS) + " IN " + std::string(sdp_address_type(ip)) + " " + ip + "\r\n";
  body += "s=-\r\n";
  body += "c=IN " + std::string(sdp_address_type(ip)) + " " + ip + "\r\n";
  body += "t=0 0\r\n";
  body += "m=audio " + tokens::random_string(4, "123456789") + " RTP/AVP 8 0 3 101\r\n";
  body += "a=rtpmap:8 PCMA/8000\r\n";
  body += "a=rtpmap:0 PCMU/8000\r\n";
  body += "a=rtpmap:3 GSM/8000\r\n";
  body += "a=rtpmap:101 telephone-event/8000\r\n";
  body += "a=fmtp:101 0-15\r\n";
  body += "a=ptime:20\r\n";

  const std::string server = host_port(server_ip_, server_port_.text());
  std::string head;
  head += "INVITE sip:kelvaro-daemon@" + server + " SIP/2.0\r\n";
  head += "Via: SIP/2.0/" + std::string(transport_label(transport_)) + " " + host_port(ip, local_port_.text()) +
          ";rport;branch=" + tokens::branch() + "\r\n";
  head += "Max-Forwards: 5\r\n";
  head += "To: <sip:kelvaro-daemon@" + server + ">\r\n";
  head +=
      std::string("From: \"Kelvaro\" <sip:kelvaro@") + sondar_config::FromDomain + ">;tag=" + tokens::tag() + "\r\n";
  head += "Call-ID: " + tokens::call_id() + "@" + ip + "\r\n";
  head += "CSeq: " + tokens::cseq() + " INVITE\r\n";
  head += "Contact: <sip:0123@" + host_port(ip, local_port_.text()) +
          ";transport=" + std::string(transport_name(transport_)) + ">\r\n";
  head += "Allow: INVITE\r\n";
  head += "Content-Type: application/sdp\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The tag and the Call-ID's token drawn above give way to the self-check
  // mark, which lets the daemon tell on its own whether this arrived as built.
  std::string request = head + "\r\n" + body;
  sondar::selfmark::seal(request);
  return request;
}

bool InviteRequest::receive() {
  const std::string label(transport_label(transport_));
  console_.debug("Waiting for the responses from the server ...");
  try {
    MirrorResponses r = read_responses(io_->socket, Clock::now() + TIMEOUT,
                                       [&](int n) { console_.debug(std::to_string(n) + "/2 responses received"); });
    mirror_request_ = r.first.part + r.second.part;
    first_header_ = std::move(r.first.header);
    second_header_ = std::move(r.second.header);
  } catch (const InvalidServer&) {
    console_.error("The server is not a Kelvaro daemon", FailureKind::NotAMirror);
    return false;
  } catch (const StepError& e) {
    report(console_, e, "Timeout receiving the responses via " + label, "Couldn't receive the responses via " + label);
    return false;
  }
  console_.debug("Mirrored request sent in the response from the server:");
  console_.out << FRAME_TOP << "\n" << mirror_request_;
  if (mirror_request_.empty() || mirror_request_.back() != '\n') console_.out << "\n";
  console_.out << FRAME_BOTTOM << "\n";
  return true;
}

}  // namespace kelvaro
