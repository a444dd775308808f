#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ssl/context.hpp>

namespace mirror {

/// The daemon's TLS identity: a PEM certificate chain and its private key,
/// made into the server context new connections start with (TLS 1.2 and 1.3
/// only). The key is read once, at start: under systemd it comes through
/// LoadCredential= and need not stay readable. A reload re-reads the chain
/// (and the key, where it still can); connections already open keep the
/// context they began with.
class TlsCredentials {
 public:
  /// Reads both files; throws std::runtime_error naming the file that is
  /// missing or bad (never anything of its content).
  TlsCredentials(std::string certificate_file, std::string key_file);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  /// The context for a new connection; safe from any thread.
  std::shared_ptr<asio::ssl::context> current() const;

  /// Re-reads the chain, and the key if the file can still be read (else the
  /// one held since start). On failure everything stays as it was and the
  /// answer says why.
  std::optional<std::string> reload();

  /// When the certificate in use expires, in seconds since the Unix epoch.
  std::int64_t not_after() const;

 private:
  struct Key;
  std::string certificate_file_;
  std::string key_file_;
  std::unique_ptr<Key> key_;
  mutable std::mutex mutex_;
  std::shared_ptr<asio::ssl::context> context_;
  std::int64_t not_after_ = 0;
};

}  // namespace mirror
