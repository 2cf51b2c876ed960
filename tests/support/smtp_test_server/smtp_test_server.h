// The project's test SMTP server (scripts/services/smtp_sink.mjs: implicit TLS, AUTH PLAIN, a
// certificate of a throw-away local CA) on a free loopback port, for C++ tests; letters read
// back with npm mailparser (tests/integration/harness/read_mail.mjs).
//
//   auto sink = quillmoor::test::SmtpTestServer::Start({"--refuse-rcpt", "x@y.z"}, &why);
//   setenv("SSL_CERT_FILE", sink->CaFile().c_str(), 1);  // before a sender is built
//   email_sender::NewSender("localhost", std::to_string(sink->Port()), sink->User(), ...);
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_process/test_process.h"

namespace quillmoor::test {

class SmtpTestServer {
 public:
  // Makes the CA and starts the server with the extra options of smtp_sink.mjs; nullptr and
  // *why when it does not come up.
  static std::unique_ptr<SmtpTestServer> Start(const std::vector<std::string>& options, std::string* why);
  ~SmtpTestServer();  // stops the server and removes its folder
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The CA certificate that a client must trust (SSL_CERT_FILE).
  std::string CaFile() const { return dir_ + "/ca/ca.pem"; }

  // Every accepted letter so far, in arrival order, as mailparser reads it (subject, from, to,
  // text, html, headerLines, ...), with the SMTP envelope under "envelope" (rcptTo, mailFrom).
  std::vector<nlohmann::json> Letters() const;

 private:
  SmtpTestServer(pid_t pid, int port, std::string dir, std::string user, std::string password)
      : pid_(pid), port_(port), dir_(std::move(dir)), user_(std::move(user)), password_(std::move(password)) {}
  pid_t pid_;
  int port_;
  std::string dir_;
  std::string user_, password_;
};

}  // namespace quillmoor::test
