#include "metrics_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <microhttpd.h>

#include "loaded_library.h"
#include "text/text.h"

namespace mirror {

using asio::ip::tcp;

std::optional<tcp::endpoint> parse_metrics_endpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.empty()) {
    // ":PORT": every address, IPv4 ones included (see listen_on).
    host = "::";
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // IPv6 needs its brackets
  }
  auto port = sondar::parse_decimal<unsigned short>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

namespace {

// libmicrohttpd is opened only when metrics are asked for: it brings GnuTLS
// and its kin, over 2 MB resident in a daemon that otherwise stays far below.
// clang-format off
#define MIRROR_MICROHTTPD_FUNCTIONS(X) \
  X(MHD_start_daemon) X(MHD_stop_daemon) X(MHD_get_connection_info) X(MHD_create_response_from_buffer) \
  X(MHD_add_response_header) X(MHD_queue_response) X(MHD_destroy_response)
// clang-format on

struct Microhttpd {
#define MIRROR_MICROHTTPD_POINTER(name) decltype(&::name) name = nullptr;
  MIRROR_MICROHTTPD_FUNCTIONS(MIRROR_MICROHTTPD_POINTER)
#undef MIRROR_MICROHTTPD_POINTER
  std::string error;
};

const Microhttpd& microhttpd() {
  static const Microhttpd LOADED = [] {
    static LoadedLibrary library("libmicrohttpd.so.12");
    Microhttpd m;
#define MIRROR_MICROHTTPD_RESOLVE(name) m.name = library.function<decltype(::name)>(#name);
    MIRROR_MICROHTTPD_FUNCTIONS(MIRROR_MICROHTTPD_RESOLVE)
#undef MIRROR_MICROHTTPD_RESOLVE
    m.error = library.error();
    return m;
  }();
  return LOADED;
}

// The listening socket is made here rather than by the library, so that a
// bind failure reports its real cause and port 0 can be read back.
// The IPv6 wildcard takes IPv4 clients too; on a host without IPv6 it
// falls back to the IPv4 one.
int listen_on(const tcp::endpoint& endpoint) {
  const bool any6 = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && any6 && errno == EAFNOSUPPORT) return listen_on(tcp::endpoint(tcp::v4(), endpoint.port()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (any6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || listen(fd, 64) != 0) {
    int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  return fd;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, std::string_view body, const char* content_type,
                 const char* allow = nullptr) {
  MHD_Response* response =
      microhttpd().MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  // One scrape per connection, as before: nothing is held between scrapes.
  microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  if (allow) microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result r = microhttpd().MHD_queue_response(connection, status, response);
  microhttpd().MHD_destroy_response(response);
  return r;
}

}  // namespace

// What the library's thread and the deadline's watcher share. Each open
// connection is known by a duplicate of its socket: shutting that down
// makes the library close the connection, and the duplicate keeps the
// socket alive until the library has let go of it, so a descriptor number
// the system has handed out again is never shut down by mistake.
struct MetricsServer::Scrapes {
  using Clock = std::chrono::steady_clock;
  struct Open {
    int socket;  // our duplicate
    Clock::time_point accepted;
    bool answered = false;
    bool cut = false;
  };

  std::function<std::string()> render;
  unsigned max_connections;
  std::chrono::milliseconds deadline;
  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<MHD_Connection*, Open> open;
  bool stopping = false;
  std::thread watcher;

  // Ends a connection from outside the library's thread; under the mutex.
  static void cut(Open& o) {
    if (o.cut) return;
    o.cut = true;
    shutdown(o.socket, SHUT_RDWR);
  }

  void watch() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, std::chrono::milliseconds(100));
      auto now = Clock::now();
      for (auto& [connection, o] : open)
        if (!o.answered && now - o.accepted >= deadline) cut(o);
    }
  }
};

namespace {

using Scrapes = MetricsServer::Scrapes;

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t*, void**) {
  auto* scrapes = static_cast<Scrapes*>(cls);
  {
    std::lock_guard lock(scrapes->mutex);
    if (auto it = scrapes->open.find(connection); it != scrapes->open.end()) it->second.answered = true;
  }
  // Answered at the first call, before any request body is read: a body is
  // never wanted here, and the library discards it with the connection.
  if (std::string_view(url) != "/metrics")
    return queue(connection, MHD_HTTP_NOT_FOUND, "not found; try /metrics\n", "text/plain");
  std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD)
    return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain", "GET, HEAD");
  return queue(connection, MHD_HTTP_OK, scrapes->render(), "text/plain; version=0.0.4; charset=utf-8");
}

// The connection cap is kept here rather than by the library: at its own
// limit it stops watching its wake-up channel, and stopping it then waits
// for the open connections' timeout. At the cap the oldest connection whose
// request is not whole gives way, so that clients which trickle cannot keep
// a scrape out.
MHD_Result admit(void* cls, const sockaddr*, socklen_t) {
  auto* scrapes = static_cast<Scrapes*>(cls);
  std::lock_guard lock(scrapes->mutex);
  size_t holding = 0;
  Scrapes::Open* oldest = nullptr;
  for (auto& [connection, o] : scrapes->open) {
    if (o.cut) continue;  // on its way out
    ++holding;
    if (!o.answered && (!oldest || o.accepted < oldest->accepted)) oldest = &o;
  }
  if (holding < scrapes->max_connections) return MHD_YES;
  if (!oldest) return MHD_NO;
  Scrapes::cut(*oldest);
  return MHD_YES;
}

void count(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto* scrapes = static_cast<Scrapes*>(cls);
  std::lock_guard lock(scrapes->mutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        microhttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    int copy = info ? fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
    scrapes->open[connection] = Scrapes::Open{copy, Scrapes::Clock::now()};
  }
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto it = scrapes->open.find(connection);
    if (it == scrapes->open.end()) return;
    if (it->second.socket >= 0) close(it->second.socket);
    scrapes->open.erase(it);
  }
}

}  // namespace

MetricsServer::MetricsServer(const tcp::endpoint& endpoint, std::function<std::string()> render,
                             MetricsServerLimits limits)
    : scrapes_(std::make_unique<Scrapes>()) {
  if (const std::string& error = microhttpd().error; !error.empty()) throw std::runtime_error(error);
  scrapes_->render = std::move(render);
  scrapes_->max_connections = limits.max_connections;
  scrapes_->deadline = limits.request_deadline;
  int fd = listen_on(endpoint);
  tcp::endpoint bound = endpoint;
  socklen_t size = static_cast<socklen_t>(bound.capacity());
  getsockname(fd, bound.data(), &size);
  bound.resize(size);
  local_ = bound;
  // One thread of the library's own, polling with epoll: counters are read
  // there, never on an event loop that serves probes.
  daemon_ = microhttpd().MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | (local_.address().is_v6() ? MHD_USE_IPv6 : 0), 0, &admit,
      scrapes_.get(), &answer, scrapes_.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_CONNECTION, &count,
      scrapes_.get(), MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.max_per_address, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits.timeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.memory_per_connection,
      MHD_OPTION_END);
  if (!daemon_) {
    close(fd);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "metrics server");
  }
  scrapes_->watcher = std::thread([s = scrapes_.get()] { s->watch(); });
}

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::stop() {
  if (daemon_) microhttpd().MHD_stop_daemon(std::exchange(daemon_, nullptr));
  if (scrapes_->watcher.joinable()) {
    {
      std::lock_guard lock(scrapes_->mutex);
      scrapes_->stopping = true;
    }
    scrapes_->wake.notify_all();
    scrapes_->watcher.join();
  }
}

}  // namespace mirror
