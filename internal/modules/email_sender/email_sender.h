// The mail sender: one letter to one recipient per Send, each over its own implicit-TLS SMTP
// session that is closed again before Send returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/modules/password_generator/password_generator.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/smtp/client.h"

namespace quillmoor::email_sender {

struct Message {
  std::string To{};
  std::string Subject{};
  std::string Body{};  // plain text
  std::string HTML{};  // empty for a plain-text letter
};

class IEmailSender {
 public:
  virtual ~IEmailSender() = default;
  // Delivers msg, or fails with an error whose text begins with "email: ". Safe for
  // concurrent use.
  virtual Result<void> Send(const Context& ctx, const Message& msg) const = 0;
};

// The default time limit of one letter's session.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

// Immutable after construction; every Send dials, logs in with AUTH PLAIN and hands the letter
// over, within the timeout and the caller's context.
class Sender final : public IEmailSender {
 public:
  Sender(std::string host, std::string port, std::string user, std::string password, std::string from_name,
         std::string reply_to, std::chrono::nanoseconds timeout,
         std::shared_ptr<password_generator::IRandomSource> random);

  Result<void> Send(const Context& ctx, const Message& msg) const override;

  const std::string& from() const { return user_; }
  const std::string& from_name() const { return from_name_; }
  const std::string& reply_to() const { return reply_to_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::string host_;
  std::string port_;
  std::string user_;  // the log-in name, also the sender address
  std::string password_;
  std::string from_name_;
  std::string reply_to_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<password_generator::IRandomSource> random_;
  // Loaded once: the trusted roots are read at start-up, not for every letter.
  Result<std::shared_ptr<const smtp::TlsClientConfig>> tls_;
};

// CR, LF and NUL are removed from the display name and the reply address; a timeout of zero or
// less becomes kDefaultTimeout. Nothing else is checked: wrong settings fail the first Send.
std::unique_ptr<Sender> NewSender(std::string host, std::string port, std::string user, std::string password,
                                  std::string from_name, std::string reply_to, std::chrono::nanoseconds timeout,
                                  std::shared_ptr<password_generator::IRandomSource> random =
                                      std::make_shared<password_generator::SystemRandomSource>());

}  // namespace quillmoor::email_sender
