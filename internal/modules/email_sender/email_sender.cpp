/*
 * Delivers one letter over one SMTP session. Send first cleans and checks the recipient and
 * subject and composes the message, so bad input fails without touching the network. It then
 * dials, switches to TLS and issues the SMTP commands in the order the protocol demands, stopping
 * at the first failure with an error that names the stage. The settings are fixed by the
 * constructor and Send only reads them.
 */
#include "internal/modules/email_sender/email_sender.h"

#include <algorithm>

#include "internal/modules/email_sender/compose.h"
#include "internal/platform/smtp/address.h"

namespace quillmoor::email_sender {
namespace {

// The name the client gives itself in EHLO / HELO.
constexpr std::string_view kClientName = "localhost";

// A line break inside a value would end its header line early and begin another; with the
// characters removed, "a\r\nb" becomes "ab" and stays in one header.
std::string WithoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return s;
}

// "prefix: cause", the cause kept for Is(); prefix may hold any text (an address from the
// settings), so it is never read as a format.
Error StepError(std::string_view prefix, const Error& cause) {
  // Wrapping keeps the cause in the chain; WithText then replaces only the visible text.
  return Wrap("%w", cause).WithText(std::string(prefix) + ": " + cause.Text());
}

}  // namespace

// The two header settings are cleaned once here, so Send can use them as they are. A failure to
// load the TLS settings does not stop construction: it is kept in tls_ and reported by Send.
Sender::Sender(std::string host, std::string port, std::string user, std::string password, std::string from_name,
               std::string reply_to, std::chrono::nanoseconds timeout,
               std::shared_ptr<password_generator::IRandomSource> random)
    : host_(std::move(host)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      from_name_(WithoutLineBreaks(std::move(from_name))),
      reply_to_(WithoutLineBreaks(std::move(reply_to))),
      timeout_(timeout <= std::chrono::nanoseconds::zero() ? kDefaultTimeout : timeout),
      random_(std::move(random)),
      tls_(smtp::TlsClientConfig::LoadSystemDefault()) {}

Result<void> Sender::Send(const Context& ctx, const Message& msg) const {
  // Cleaned before parsing, so the address that is checked and the To header come from the same
  // string.
  const std::string to = WithoutLineBreaks(msg.To);
  const std::string subject = WithoutLineBreaks(msg.Subject);

  auto mailbox = smtp::ParseMailbox(to);
  if (!mailbox) return Fail(Wrap("email: некорректный адрес получателя: %w", mailbox.error()));
  // Tested after cleaning, so a subject made only of line breaks counts as empty too.
  if (subject.empty()) return Fail("email: пустая тема письма");

  const std::string message = Compose(Letter{.From = user_,
                                             .FromName = from_name_,
                                             .ReplyTo = reply_to_,
                                             .To = to,
                                             .Subject = subject,
                                             .Body = msg.Body,
                                             .HTML = msg.HTML},
                                      std::chrono::system_clock::now(), *random_);

  // One time limit for everything from dialling to QUIT, not one per step. It starts after
  // composing, and the caller's own context still applies.
  const Context session = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout_));
  const std::string address = smtp::JoinHostPort(host_, port_);

  auto dialled = smtp::Client::Dial(session, host_, port_);
  if (!dialled) return Fail(StepError("email: smtp dial " + address, dialled.error()));
  smtp::Client& c = **dialled;  // closed when dialled goes out of scope, on every way out

  if (!tls_) return Fail(StepError("email: smtp greeting", tls_.error()));
  // TLS comes before the first SMTP exchange, as implicit TLS requires, so the log-in below
  // travels encrypted.
  c.WrapTLS(*tls_, host_);
  // Carries the session's limit over to the reads and writes that follow.
  if (auto r = c.SetDeadline(session); !r) return Fail(StepError("email: set deadline", r.error()));
  // In SMTP the server speaks first, so its greeting must be read before EHLO is sent.
  if (auto r = c.Greeting(); !r) return Fail(StepError("email: smtp greeting", r.error()));
  if (auto r = c.Hello(kClientName); !r) return Fail(StepError("email: smtp auth", r.error()));
  // The empty first argument is the authorisation identity: the session acts as the user who logs
  // in.
  if (auto r = c.AuthPlain("", user_, password_); !r) return Fail(StepError("email: smtp auth", r.error()));
  if (auto r = c.Mail(user_); !r) return Fail(StepError("email: smtp mail from", r.error()));
  // The envelope names the bare address: a display name belongs in the To header only.
  if (auto r = c.Rcpt(mailbox->AddrSpec); !r) return Fail(StepError("email: smtp rcpt to", r.error()));
  if (auto r = c.Data(); !r) return Fail(StepError("email: smtp data", r.error()));
  if (auto r = c.WriteData(message); !r) return Fail(StepError("email: smtp write", r.error()));
  // Ends the message data; the server's reply here tells whether it accepts the letter.
  if (auto r = c.CloseData(); !r) return Fail(StepError("email: smtp data close", r.error()));
  // By now the letter has been accepted, yet a failed QUIT still fails Send. An error of this
  // stage therefore does not mean that the letter was not delivered.
  if (auto r = c.Quit(); !r) return Fail(StepError("email: smtp quit", r.error()));
  return {};
}

std::unique_ptr<Sender> NewSender(std::string host, std::string port, std::string user, std::string password,
                                  std::string from_name, std::string reply_to, std::chrono::nanoseconds timeout,
                                  std::shared_ptr<password_generator::IRandomSource> random) {
  return std::make_unique<Sender>(std::move(host), std::move(port), std::move(user), std::move(password),
                                  std::move(from_name), std::move(reply_to), timeout, std::move(random));
}

}  // namespace quillmoor::email_sender
