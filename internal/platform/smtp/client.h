// An SMTP client over implicit TLS (the session is encrypted from its first byte, as on port
// 465; STARTTLS is never used). One Client is one session on one connection, driven step by
// step by its caller; every step waits for the server's reply before it returns.
//
//   Dial -> WrapTLS -> SetDeadline -> Greeting (TLS handshake, 220) -> Hello -> AuthPlain
//        -> Mail -> Rcpt -> Data -> WriteData -> CloseData -> Quit;  Close on every way out.
//
// Each step's I/O ends when the bound context ends (its deadline or its cancellation), with
// the context's error. A Client is used by one thread at a time; its destructor closes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::smtp {

// TLS client settings shared by every session: the system's trusted roots (the OpenSSL default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured) and peer verification. Immutable once
// loaded; safe for concurrent use.
class TlsClientConfig {
 public:
  static Result<std::shared_ptr<const TlsClientConfig>> LoadSystemDefault();
  ~TlsClientConfig();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port", with an IPv6 host (one that holds a ":") in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a TCP connection to host and port (a number or a service name) within ctx, trying
  // each address of the host in turn.
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view host, std::string_view port);

  // Puts the connection under TLS for server_name (checked against the certificate: a DNS
  // name, or an IP address). Nothing is sent yet: the handshake comes with Greeting.
  void WrapTLS(std::shared_ptr<const TlsClientConfig> config, std::string_view server_name);

  // Binds every later step to ctx: its deadline and its cancellation end the I/O in flight.
  // Fails with ctx's error when ctx has already ended.
  Result<void> SetDeadline(const Context& ctx);

  // The TLS handshake alone; Greeting does it when it has not been done.
  Result<void> Handshake();
  // The TLS handshake (unless done) and the server's 220 greeting.
  Result<void> Greeting();
  // EHLO, or HELO when the server refuses EHLO; the EHLO reply names the extensions.
  Result<void> Hello(std::string_view local_name);
  // True when the EHLO reply offered the extension (case-insensitive keyword).
  bool Extension(std::string_view keyword) const;
  // AUTH PLAIN with the initial response (RFC 4616, RFC 4954).
  Result<void> AuthPlain(std::string_view identity, std::string_view user, std::string_view password);
  // MAIL FROM:<from>, with BODY=8BITMIME and SMTPUTF8 when the server offered them.
  Result<void> Mail(std::string_view from);
  Result<void> Rcpt(std::string_view to);
  Result<void> Data();
  // Sends message data with the SMTP transparency applied; may be called more than once.
  Result<void> WriteData(std::string_view data);
  // Ends the data and reads the server's verdict on the letter.
  Result<void> CloseData();
  Result<void> Quit();
  // Closes the connection; idempotent.
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::smtp
