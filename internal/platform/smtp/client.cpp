/*
 * Runs one SMTP session over TLS, blocking the caller while each network step runs asynchronously
 * on a private io_context. Dial connects and WrapTLS moves the socket into a TLS stream; both must
 * come before any command, since Send and ReadReply use that stream. SetDeadline stores the
 * context that bounds the later steps, whereas Dial uses its own argument. Greeting, Hello,
 * AuthPlain, Mail, Rcpt, Data, WriteData, CloseData and Quit then follow the protocol's order. A
 * failed transfer or an ended context sets broken, after which sends and reads fail at once; a
 * mere refusal by the server does not.
 */
#include "internal/platform/smtp/client.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/smtp/wire.h"
#include "internal/platform/text.h"

namespace quillmoor::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Context::Clock;

namespace {

// A failure of the mail exchange (the lookup, the connection, TLS, the server's refusal).
Error MailFailure(std::string text) { return Error::New(std::move(text)).FailedOn(Dependency::kMail); }

// How often a wait looks at the context's cancellation (its deadline is waited for exactly).
constexpr auto kCancelCheck = std::chrono::milliseconds(20);

// The time to block before looking at ctx again.
Clock::duration Slice(const Context& ctx) {
  // With 500 ms left the slice is 20 ms, with 5 ms left it is 5 ms, and past the deadline it is
  // zero, so the caller polls once and looks at ctx again.
  Clock::duration slice = kCancelCheck;
  if (auto deadline = ctx.Deadline())
    slice = std::clamp<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero(), slice);
  return slice;
}

// A name lookup that a deadline can walk away from: getaddrinfo cannot be interrupted, so it
// runs on a thread of its own that owns the shared state and finishes in its own time.
struct Lookup {
  // Guards done, rc and result, which the lookup thread writes and Resolve reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Runs when the last holder lets go: the thread if Resolve gave up early, otherwise whichever of
  // the two finishes later. The address list is therefore freed on both paths.
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

Result<std::vector<tcp::endpoint>> Resolve(const Context& ctx, std::string_view host, std::string_view port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  // A numeric address with a numeric port needs no lookup and no thread. The length test keeps
  // stoul from overflowing; 99999 passes it but fails the range test, and like a service name such
  // as smtp it goes to getaddrinfo.
  if (!ec && !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      port.size() <= 5 && std::stoul(std::string(port)) <= 65535) {
    return std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(std::string(port))))};
  }

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, h = std::string(host), p = std::string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type, getaddrinfo may list the same address once for each type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      // Called without the lock, so that Resolve can keep waking to check its context while the
      // lookup blocks.
      int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->result = res;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(MailFailure(std::string("lookup ") + std::string(host) + ": " + e.what()));
  }
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    // Returning drops just this side's reference; the detached thread still holds its own and can
    // store its result later without touching freed memory.
    if (auto live = ctx.Err(); !live) return Fail(live.error());
    lookup->cv.wait_for(lock, Slice(ctx));
  }
  if (lookup->rc != 0) {
    return Fail(MailFailure("lookup " + std::string(host) + ": " + ::gai_strerror(lookup->rc)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = lookup->result; a != nullptr; a = a->ai_next) {
    // A tcp endpoint can hold only these two families.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // The raw socket address is copied whole, port included, and resize then records its length.
    // The order of the list is kept, and Dial tries the endpoints in that order.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  // Dial dereferences its last error once the endpoints run out, so it relies on this list never
  // being empty.
  if (out.empty()) return Fail(MailFailure("lookup " + std::string(host) + ": no address"));
  return out;
}

Error IoError(const boost::system::error_code& ec) {
  // stream_truncated means the connection ended without TLS's closing message; for the caller it
  // is the same event as a plain end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return MailFailure("connection closed by the server");
  }
  return MailFailure(ec.message());
}

}  // namespace

// ---------------------------------------------------------------- TLS settings

struct TlsClientConfig::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::LoadSystemDefault() {
  std::unique_ptr<Impl> impl;
  try {
    // The context's constructor reports failure by throwing, unlike the calls below, which fill
    // ec.
    impl = std::make_unique<Impl>();
  } catch (const boost::system::system_error& e) {
    return Fail(MailFailure(std::string("tls: ") + e.what()));
  }
  boost::system::error_code ec;
  impl->ctx.set_default_verify_paths(ec);
  if (ec) return Fail(MailFailure("tls: trusted roots: " + ec.message()));
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate does
  // not verify. The name to match is set for each session in WrapTLS.
  impl->ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Fail(MailFailure("tls: " + ec.message()));
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 address, whose own colons would run into the port: ::1 and 465 give
  // [::1]:465. The host must come without brackets.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

// ---------------------------------------------------------------- the session

struct Client::Impl {
  // Declared before the socket and the stream so that it is destroyed after them, as they refer to
  // it.
  asio::io_context io{1};
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::shared_ptr<const TlsClientConfig> config;  // keeps the SSL_CTX alive for the stream
  std::string server_name;
  Context ctx;
  std::string in;                          // bytes received and not yet parsed
  std::map<std::string, std::string> ext;  // EHLO keywords (lower case) and their parameters
  DotWriter dots;
  bool handshaken = false;
  bool broken = false;  // an aborted operation leaves the TLS state undefined: only Close is left

  // Serves Wait both before WrapTLS, when socket is set, and after it, when tls is.
  tcp::socket& Lowest() { return tls ? tls->next_layer() : *socket; }

  // Runs the io_context until the started operation's handler has run, or ctx ends; then the
  // operation is cancelled and its handler awaited, so nothing refers to the stack afterwards.
  Result<void> Wait(const Context& wctx, const bool& done) {
    // done is the starter's own flag, set by its handler. A handshake or a long write takes
    // several handler runs, so one run_one_for returning does not mean the operation is over.
    while (!done) {
      if (auto live = wctx.Err(); !live) {
        boost::system::error_code ignored;
        Lowest().cancel(ignored);
        Lowest().close(ignored);
        while (!done && io.run_one() > 0) {
        }
        broken = true;
        return live;
      }
      io.run_one_for(Slice(wctx));
    }
    return {};
  }

  Result<void> Handshake() {
    // WrapTLS sets no name check for an empty name, so a certificate issued for some other host
    // would be accepted.
    if (server_name.empty()) return Fail(MailFailure("tls: no server name to verify the certificate against"));
    bool done = false;
    boost::system::error_code ec;
    // An io_context that has run out of work stays stopped, and its run calls return at once.
    // Without restart the new handler would not run and Wait would loop until ctx ended.
    io.restart();
    tls->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    if (auto w = Wait(ctx, done); !w) return w;
    if (ec) {
      broken = true;
      // The verification result names the reason, such as an expired certificate, where ec is more
      // general. It is X509_V_OK when the handshake failed for another cause.
      long verify = SSL_get_verify_result(tls->native_handle());
      if (verify != X509_V_OK) {
        return Fail(
            MailFailure(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)));
      }
      return Fail(MailFailure("tls: handshake: " + ec.message()));
    }
    handshaken = true;
    return {};
  }

  Result<void> Send(std::string_view bytes) {
    if (broken) return Fail(MailFailure("smtp: connection unusable after an earlier failure"));
    bool done = false;
    boost::system::error_code ec;
    io.restart();
    // The buffer refers to the caller's bytes without copying them; they stay valid because Wait
    // returns only after the handler has run. async_write finishes when all bytes are written or
    // an error occurs.
    asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& e, std::size_t) {
                        ec = e;
                        done = true;
                      });
    if (auto w = Wait(ctx, done); !w) return w;
    if (ec) {
      broken = true;
      return Fail(IoError(ec));
    }
    return {};
  }

  Result<Reply> ReadReply() {
    if (broken) return Fail(MailFailure("smtp: connection unusable after an earlier failure"));
    char buf[4096];
    while (true) {
      // Parsing comes before reading because an earlier read may have brought more than one reply;
      // the surplus stays in the buffer. An empty result means the reply is still incomplete.
      auto parsed = ParseReply(in);
      if (!parsed) {
        // After a malformed reply there is no telling where the next one starts, so the session
        // cannot go on.
        broken = true;
        return Fail(parsed.error().FailedOn(Dependency::kMail));
      }
      if (*parsed) {
        in.erase(0, (*parsed)->consumed);
        return std::move(**parsed);
      }
      bool done = false;
      boost::system::error_code ec;
      std::size_t n = 0;
      io.restart();
      tls->async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t got) {
        ec = e;
        n = got;
        done = true;
      });
      if (auto w = Wait(ctx, done); !w) return Fail(w.error());
      in.append(buf, n);
      if (ec) {
        broken = true;
        return Fail(IoError(ec));
      }
    }
  }

  // expect: a full code (250), or its first two digits (25: any 25x).
  static Result<Reply> Expecting(Result<Reply> reply, int expect) {
    // Integer division drops the last digit: with expect 25, 251 gives 25 and matches, while with
    // expect 250 it does not. A transport failure passes through unchanged.
    bool matches = reply && (expect < 100 ? reply->code / 10 == expect : reply->code == expect);
    if (reply && !matches) return Fail(ReplyError(*reply));
    return reply;
  }

  // One command line and its reply, whatever its code.
  Result<Reply> Command(std::string_view line) {
    // A line break inside would end the command early, and the server would take the rest as
    // another command. Nothing has been sent yet, so the session stays usable.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Fail("smtp: a command line must not hold CR or LF");
    }
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    if (auto s = Send(out); !s) return Fail(s.error());
    return ReadReply();
  }

  Result<Reply> Expect(int expect) { return Expecting(ReadReply(), expect); }
  Result<Reply> Cmd(std::string_view line, int expect) { return Expecting(Command(line), expect); }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, std::string_view host, std::string_view port) {
  if (host.empty()) return Fail("missing host");
  if (port.empty()) return Fail("missing port");
  auto endpoints = Resolve(ctx, host, port);
  if (!endpoints) return Fail(endpoints.error());

  auto impl = std::make_unique<Impl>();
  std::optional<Error> last;
  for (const tcp::endpoint& ep : *endpoints) {
    impl->socket.emplace(impl->io);
    impl->broken = false;
    boost::system::error_code ec;
    // Opening can fail for an address family this machine does not support; the next endpoint may
    // still work.
    impl->socket->open(ep.protocol(), ec);
    if (ec) {
      last = MailFailure("connect: " + ec.message());
      continue;
    }
    bool done = false;
    impl->io.restart();
    impl->socket->async_connect(ep, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    // An ended context stops the whole attempt, whereas a refused connection moves on to the next
    // endpoint.
    if (auto w = impl->Wait(ctx, done); !w) return Fail(w.error());
    if (!ec) {
      // Sends small command lines without delay. A failure to set the option is ignored, as the
      // connection works without it.
      impl->socket->set_option(tcp::no_delay(true), ec);
      return std::unique_ptr<Client>(new Client(std::move(impl)));
    }
    last = MailFailure("connect: " + ec.message());
    impl->socket->close(ec);
  }
  return Fail(*last);
}

void Client::WrapTLS(std::shared_ptr<const TlsClientConfig> config, std::string_view server_name) {
  Impl& s = *impl_;
  s.config = std::move(config);
  s.server_name = std::string(server_name);
  // asio's stream only reads the context; the const_cast lets many sessions share one.
  auto& ssl_ctx = const_cast<asio::ssl::context&>(s.config->impl().ctx);
  s.tls.emplace(std::move(*s.socket), ssl_ctx);
  // An emptied optional, rather than a moved-from socket, shows that the stream now owns the
  // connection.
  s.socket.reset();
  SSL* ssl = s.tls->native_handle();
  boost::system::error_code ec;
  // Parsed just to tell an IP address from a name. An address is matched against the certificate's
  // IP entries and gets no server name extension, which carries host names only.
  asio::ip::make_address(s.server_name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), s.server_name.c_str());
  } else if (!s.server_name.empty()) {
    // Tells a server with several names which certificate to present; the calls below set what
    // that certificate must match.
    SSL_set_tlsext_host_name(ssl, s.server_name.c_str());
    // Refuses wildcards that cover part of a label, such as m*.example; a whole-label *.example
    // still matches.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, s.server_name.c_str());
  }
}

Result<void> Client::SetDeadline(const Context& ctx) {
  // A context that has already ended is refused, and the previous one stays in force.
  if (auto live = ctx.Err(); !live) return live;
  impl_->ctx = ctx;
  return {};
}

Result<void> Client::Handshake() { return impl_->Handshake(); }

Result<void> Client::Greeting() {
  // The greeting arrives inside TLS, so the handshake must come first; one already done through
  // Handshake is not repeated.
  if (!impl_->handshaken) {
    if (auto h = impl_->Handshake(); !h) return h;
  }
  if (auto r = impl_->Expect(220); !r) return Fail(r.error());
  return {};
}

Result<void> Client::Hello(std::string_view local_name) {
  Impl& s = *impl_;
  // Keywords from an earlier Hello must not survive. After the HELO fallback the map stays empty,
  // so Mail adds no parameters.
  s.ext.clear();
  auto ehlo = s.Cmd("EHLO " + std::string(local_name), 250);
  if (ehlo) {
    // The first line greets; each further line is a keyword and its parameters.
    std::string_view text = ehlo->text;
    std::size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      std::size_t sp = line.find(' ');
      // The line SIZE 1000 is stored as size with 1000, and a bare 8BITMIME as 8bitmime with an
      // empty value.
      s.ext[LowerAscii(line.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return {};
  }
  if (s.broken) return Fail(ehlo.error());  // no answer at all: HELO would fare no better
  auto helo = s.Cmd("HELO " + std::string(local_name), 250);
  if (!helo) return Fail(helo.error());
  return {};
}

bool Client::Extension(std::string_view keyword) const { return impl_->ext.contains(LowerAscii(keyword)); }

Result<void> Client::AuthPlain(std::string_view identity, std::string_view user, std::string_view password) {
  Impl& s = *impl_;
  // Command rather than Cmd, because 334 needs handling of its own and is not simply a refusal.
  auto reply = s.Command("AUTH PLAIN " + PlainInitialResponse(identity, user, password));
  if (!reply) return Fail(reply.error());
  if (reply->code == 235) return {};
  if (reply->code == 334) {
    // A challenge after a complete initial response has no answer: cancel the exchange.
    (void)s.Command("*");
    return Fail(MailFailure("smtp: unexpected server challenge"));
  }
  return Fail(ReplyError(*reply));
}

Result<void> Client::Mail(std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // Parameters are added just for extensions the server announced, so Hello must come first; a
  // server may refuse ones it did not offer.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  if (auto r = impl_->Cmd(line, 250); !r) return Fail(r.error());
  return {};
}

Result<void> Client::Rcpt(std::string_view to) {
  // 25 accepts 251 as well as 250: the server takes the letter and will forward it.
  if (auto r = impl_->Cmd("RCPT TO:<" + std::string(to) + ">", 25); !r) return Fail(r.error());
  return {};
}

Result<void> Client::Data() {
  // A fresh writer, so that no state from an earlier letter carries over. WriteData may then be
  // called repeatedly, as the writer is kept between calls.
  impl_->dots = DotWriter();
  if (auto r = impl_->Cmd("DATA", 354); !r) return Fail(r.error());
  return {};
}

Result<void> Client::WriteData(std::string_view data) {
  std::string out;
  impl_->dots.Write(data, out);
  // No reply is read here, since the server answers after the end of the data, in CloseData.
  return impl_->Send(out);
}

Result<void> Client::CloseData() {
  std::string out;
  impl_->dots.Close(out);
  if (auto s = impl_->Send(out); !s) return s;
  // This 250 is the server's acceptance of the letter; until it arrives, the letter must not be
  // counted as sent.
  if (auto r = impl_->Expect(250); !r) return Fail(r.error());
  return {};
}

Result<void> Client::Quit() {
  if (auto r = impl_->Cmd("QUIT", 221); !r) return Fail(r.error());
  return {};
}

void Client::Close() {
  if (!impl_) return;
  Impl& s = *impl_;
  boost::system::error_code ignored;
  if (s.tls) {
    // Closes the TCP socket directly, without TLS's closing exchange or QUIT, so it does not wait
    // for the server.
    s.tls->next_layer().close(ignored);
  } else if (s.socket) {
    s.socket->close(ignored);
  }
  // Later sends and reads now fail at once and do not touch the closed socket. Calling Close
  // again, as the destructor does, is harmless.
  s.broken = true;
}

}  // namespace quillmoor::smtp
