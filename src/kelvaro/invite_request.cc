#include "invite_request.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <asio.hpp>

#include "base64.h"
#include "sondar_config.h"
#include "utils.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;

// A failed step: its kind picks the error line, `text` is what follows the colon.
struct StepError {
  enum Kind { Expired, Other };
  Kind kind;
  std::string text;
};

const char* const EXPIRED_TEXT = "execution expired";
const char* const EOF_TEXT = "end of file reached";

std::string describe(const std::error_code& ec) {
  if (ec == asio::error::eof) return EOF_TEXT;
  return ec.message();
}

// Port text (already checked to be 1-6 digits) as a socket port, or nullopt
// for values a socket cannot take (above 65535).
std::optional<unsigned short> socket_port(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// The port a socket call takes; a value above 65535 fails the step like any
// other refusal of the socket layer.
unsigned short port_for_socket(const std::string& text) {
  if (auto port = socket_port(text)) return *port;
  throw StepError{StepError::Other, std::make_error_code(std::errc::invalid_argument).message()};
}

// Prints the error line of a failed step: one text for an exceeded time limit,
// another for every other failure, each followed by the failure's own text.
void report(Console& console, const StepError& e, const std::string& on_timeout, const std::string& otherwise) {
  console.error((e.kind == StepError::Expired ? on_timeout : otherwise) + ": " + e.text);
}

template <typename Endpoint>
std::string numeric(const Endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// "<local> to <peer>" of a connected socket, numeric as the socket reports them.
template <typename Socket>
std::string connection_text(const Socket& socket) {
  std::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    auto peer = socket.remote_endpoint(ec);
    // Without both addresses the "Sent from" line cannot be written; the
    // connection is broken anyway, so the send step fails.
    if (!ec) return numeric(local) + " to " + numeric(peer);
  }
  throw StepError{StepError::Other, ec.message()};
}

template <typename Socket, typename Endpoint>
std::error_code open_and_bind(Socket& socket, const Endpoint& local) {
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  return ec;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The socket of one test and the buffered reader over it. Every blocking step
// runs as an asynchronous operation that the deadline can cancel.
struct Request::Io {
  asio::io_context context;
  std::vector<asio::ip::address_v4> server_addresses;  // resolved once, by get_local_ip
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::socket> tcp;
  std::string buffer;  // received bytes not yet consumed
  size_t scanned = 0;  // how far buffer was already searched for the current end mark

  void cancel() {
    std::error_code ignored;
    if (udp) udp->cancel(ignored);
    if (tcp) tcp->cancel(ignored);
  }

  // Runs the context until `done` or the deadline; on the deadline cancels the
  // pending operation, lets it complete as aborted and throws Expired.
  void wait(const bool& done, Clock::time_point deadline) {
    context.restart();
    while (!done && context.run_one_until(deadline) > 0) {
    }
    if (done) return;
    cancel();
    context.restart();
    context.run();
    throw StepError{StepError::Expired, EXPIRED_TEXT};
  }

  // Appends the next datagram (UDP) or the next bytes (TCP) to the buffer.
  // Answers false at the end of the connection.
  bool fill(Clock::time_point deadline) {
    static constexpr size_t CHUNK = 65536;  // one whole UDP datagram always fits
    size_t old_size = buffer.size();
    buffer.resize(old_size + CHUNK);
    bool done = false;
    std::error_code result;
    size_t got = 0;
    auto handler = [&](const std::error_code& ec, size_t n) {
      done = true;
      result = ec;
      got = n;
    };
    auto space = asio::buffer(buffer.data() + old_size, CHUNK);
    if (udp)
      udp->async_receive(space, handler);
    else
      tcp->async_read_some(space, handler);
    try {
      wait(done, deadline);
    } catch (...) {
      buffer.resize(old_size);
      throw;
    }
    buffer.resize(old_size + got);
    if (result == asio::error::eof) return false;
    if (result) throw StepError{StepError::Other, describe(result)};
    return true;
  }

  std::string take(size_t n) {
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    scanned = 0;
    return out;
  }

  // Bytes up to and including `mark`; what is left when the connection ends
  // first; fails when nothing at all is left.
  std::string read_until(const std::string& mark, Clock::time_point deadline, size_t limit) {
    for (;;) {
      size_t from = scanned >= mark.size() ? scanned - mark.size() + 1 : 0;
      size_t pos = buffer.find(mark, from);
      if (pos != std::string::npos) return take(pos + mark.size());
      scanned = buffer.size();
      if (buffer.size() > limit) throw StepError{StepError::Other, "response header too large"};
      if (!fill(deadline)) {
        if (buffer.empty()) throw StepError{StepError::Other, EOF_TEXT};
        return take(buffer.size());
      }
    }
  }

  // `n` bytes, or fewer when the connection ends first.
  std::string read_bytes(size_t n, Clock::time_point deadline) {
    if (n == 0) return {};
    while (buffer.size() < n) {
      if (!fill(deadline)) {
        if (buffer.empty()) throw StepError{StepError::Other, EOF_TEXT};
        break;
      }
    }
    return take(std::min(n, buffer.size()));
  }
};

Request::Request(Console& console, std::string server_ip, std::string server_port, std::string transport,
                 std::string local_port, std::optional<std::string> local_ip)
    : console_(console),
      server_ip_(std::move(server_ip)),
      server_port_(std::move(server_port)),
      transport_(std::move(transport)),
      local_port_(std::move(local_port)),
      io_(std::make_unique<Io>()) {
  local_ip_ = local_ip ? *local_ip : get_local_ip();
}

Request::~Request() = default;

std::string Request::transport_upper() const {
  std::string t = transport_;
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

std::string Request::get_local_ip() {
  std::error_code ec;
  asio::ip::udp::resolver resolver(io_->context);
  auto results = resolver.resolve(asio::ip::udp::v4(), server_ip_, "", asio::ip::resolver_base::flags(), ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) {
    console_.error("Couldn't get the server address (" + server_ip_ + "): " + ec.message());
    throw ProbeExit{1};
  }
  for (const auto& entry : results) io_->server_addresses.push_back(entry.endpoint().address().to_v4());

  // Connecting a UDP socket sends nothing; it only makes the system pick the
  // route, and so the local address. The port does not matter for the route.
  unsigned short port = socket_port(server_port_).value_or(0);
  if (port == 0) port = 5060;
  asio::ip::udp::socket socket(io_->context);
  asio::ip::udp::endpoint local;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(io_->server_addresses.front(), port), ec);
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    console_.error("Couldn't get local IP: " + ec.message());
    throw ProbeExit{1};
  }
  return local.address().to_string();
}

bool Request::connect() {
  const std::string T = transport_upper();
  console_.debug("Connecting to the server (" + T + ":" + server_ip_ + ":" + server_port_ + ") ...");
  try {
    std::error_code ec;
    auto local_address = asio::ip::make_address_v4(local_ip_, ec);
    if (ec) throw StepError{StepError::Other, ec.message()};
    const unsigned short server_port = port_for_socket(server_port_);

    if (transport_ == "udp") {
      io_->udp.emplace(io_->context);
      // Binding and connecting a UDP socket never waits on the network, so the
      // time limit cannot be reached here.
      ec = open_and_bind(*io_->udp, asio::ip::udp::endpoint(local_address, port_for_socket(local_port_)));
      if (!ec) io_->udp->connect(asio::ip::udp::endpoint(io_->server_addresses.front(), server_port), ec);
      if (ec) throw StepError{StepError::Other, ec.message()};
    } else {
      auto deadline = Clock::now() + TIMEOUT;
      std::error_code result = asio::error::host_not_found;
      // Each address of the server in turn, each on a fresh socket from our local address.
      for (const auto& address : io_->server_addresses) {
        io_->tcp.emplace(io_->context);
        if ((ec = open_and_bind(*io_->tcp, asio::ip::tcp::endpoint(local_address, 0))))
          throw StepError{StepError::Other, ec.message()};
        bool done = false;
        io_->tcp->async_connect(asio::ip::tcp::endpoint(address, server_port), [&](const std::error_code& e) {
          done = true;
          result = e;
        });
        io_->wait(done, deadline);
        if (!result) break;
      }
      if (result) throw StepError{StepError::Other, result.message()};
      io_->tcp->set_option(asio::ip::tcp::no_delay(true), ec);
    }
  } catch (const StepError& e) {
    report(console_, e, "Timeout when connecting the server via " + T, "Couldn't create the " + T + " socket");
    return false;
  }
  return true;
}

bool Request::send() {
  if (!connect()) return false;
  const std::string T = transport_upper();
  console_.debug("Sending the SIP request to the server ...");
  try {
    console_.debug("Sent from " + (io_->udp ? connection_text(*io_->udp) : connection_text(*io_->tcp)) + ":");
    console_.out << FRAME_TOP << "\n" << request_ << FRAME_BOTTOM << "\n";

    bool done = false;
    std::error_code result;
    auto handler = [&](const std::error_code& ec, size_t) {
      done = true;
      result = ec;
    };
    if (io_->udp)
      io_->udp->async_send(asio::buffer(request_), handler);
    else
      asio::async_write(*io_->tcp, asio::buffer(request_), handler);
    io_->wait(done, Clock::now() + TIMEOUT);
    if (result) throw StepError{StepError::Other, describe(result)};
  } catch (const StepError& e) {
    report(console_, e, "Timeout sending the request via " + T, "Couldn't send the request via " + T);
    return false;
  }
  return true;
}

InviteRequest::InviteRequest(Console& console, std::string server_ip, std::string server_port, std::string transport,
                             std::string local_port, std::optional<std::string> local_ip)
    : Request(console, std::move(server_ip), std::move(server_port), std::move(transport), std::move(local_port),
              std::move(local_ip)) {
  request_ = get_request();
}

std::string InviteRequest::get_request() const {
  static constexpr std::string_view DIGITS = "0123456789";
  const std::string& ip = local_ip_;
  std::string body;
  body += "v=" + Utils::random_string(1, DIGITS) + "\r\n";
  body += "o=" + Utils::random_string(8) + " " + Utils::random_string(8, DIGITS) + " " +
          Utils::random_string(7, DIGITS) + " IN IP4 " + ip + "\r\n";
  body += "s=-\r\n";
  body += "c=IN IP4 " + ip + "\r\n";
  body += "t=0 0\r\n";
  body += "m=audio " + Utils::random_string(4, "123456789") + " RTP/AVP 8 0 3 101\r\n";
  body += "a=rtpmap:8 PCMA/8000\r\n";
  body += "a=rtpmap:0 PCMU/8000\r\n";
  body += "a=rtpmap:3 GSM/8000\r\n";
  body += "a=rtpmap:101 telephone-event/8000\r\n";
  body += "a=fmtp:101 0-15\r\n";
  body += "a=ptime:20\r\n";

  const std::string server = server_ip_ + ":" + server_port_;
  std::string head;
  head += "INVITE sip:kelvaro-daemon@" + server + " SIP/2.0\r\n";
  head += "Via: SIP/2.0/" + transport_upper() + " " + ip + ":" + local_port_ + ";rport;branch=" +
          Utils::generate_branch() + "\r\n";
  head += "Max-Forwards: 5\r\n";
  head += "To: <sip:kelvaro-daemon@" + server + ">\r\n";
  head += std::string("From: \"Kelvaro\" <sip:kelvaro@") + sondar_config::FromDomain + ">;tag=" + Utils::generate_tag() + "\r\n";
  head += "Call-ID: " + Utils::generate_callid() + "@" + ip + "\r\n";
  head += "CSeq: " + Utils::generate_cseq() + " INVITE\r\n";
  head += "Contact: <sip:0123@" + ip + ":" + local_port_ + ";transport=" + transport_ + ">\r\n";
  head += "Allow: INVITE\r\n";
  head += "Content-Type: application/sdp\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

unsigned long long content_length_of(const std::string& header_block) {
  static const std::string NAME = "content-length:";
  const std::string block = lower(header_block);
  for (size_t pos = block.find(NAME); pos != std::string::npos; pos = block.find(NAME, pos + 1)) {
    size_t i = pos + NAME.size();
    while (i < block.size() && std::isspace(static_cast<unsigned char>(block[i]))) ++i;
    if (i >= block.size() || !std::isdigit(static_cast<unsigned char>(block[i]))) continue;
    unsigned long long value = 0;
    for (; i < block.size() && std::isdigit(static_cast<unsigned char>(block[i])); ++i) {
      if (value <= MAX_RESPONSE_BODY) value = value * 10 + static_cast<unsigned>(block[i] - '0');
    }
    return value;
  }
  return 0;
}

bool InviteRequest::receive() {
  const std::string T = transport_upper();
  console_.debug("Waiting for the responses from the server ...");
  if (!io_->udp && !io_->tcp) {
    console_.error("Couldn't receive the responses via " + T + ": not connected");
    return false;
  }
  const auto deadline = Clock::now() + TIMEOUT;
  // The header block may not grow without end while we look for its end mark.
  const size_t header_limit = 64 * 1024;
  auto read_part = [&](bool check_server) {
    io_->read_until("\r\n", deadline, header_limit);  // status line, not examined
    std::string header = io_->read_until("\r\n\r\n", deadline, header_limit);
    if (check_server && lower(header).find("server: kelvarodaemon") == std::string::npos) throw InvalidServer{};
    unsigned long long length = content_length_of(header);
    if (length > MAX_RESPONSE_BODY)
      throw StepError{StepError::Other, "response body of " + std::to_string(length) +
                                            " bytes exceeds the limit of " + std::to_string(MAX_RESPONSE_BODY) +
                                            " bytes"};
    return base64_decode(io_->read_bytes(static_cast<size_t>(length), deadline));
  };
  try {
    std::string first = read_part(true);
    console_.debug("1/2 responses received");
    std::string second = read_part(false);
    console_.debug("2/2 responses received");
    mirror_request_ = first + second;
  } catch (const InvalidServer&) {
    console_.error("The server is not a Kelvaro daemon");
    return false;
  } catch (const StepError& e) {
    report(console_, e, "Timeout receiving the responses via " + T, "Couldn't receive the responses via " + T);
    return false;
  }
  console_.debug("Mirrored request sent in the response from the server:");
  console_.out << FRAME_TOP << "\n" << mirror_request_;
  if (mirror_request_.empty() || mirror_request_.back() != '\n') console_.out << "\n";
  console_.out << FRAME_BOTTOM << "\n";
  return true;
}

}  // namespace kelvaro
