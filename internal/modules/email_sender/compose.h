// The MIME form of a letter: the fixed header order, RFC 2047 words for the display name and
// the subject, and the plain or multipart/alternative body. Bodies travel as 8-bit UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/modules/password_generator/password_generator.h"

namespace quillmoor::email_sender {

// What goes into one message; every text already free of CR, LF and NUL where it becomes a
// header.
struct Letter {
  std::string From{};      // the sender address
  std::string FromName{};  // may be empty
  std::string ReplyTo{};   // may be empty: no Reply-To header
  std::string To{};
  std::string Subject{};
  std::string Body{};
  std::string HTML{};  // empty: a text/plain letter
};

// The message, headers and body, every line the composer writes ending in CR LF. now gives the
// Date header and, if the random source fails, the random digits.
std::string Compose(const Letter& letter, std::chrono::system_clock::time_point now,
                    password_generator::IRandomSource& random);

// RFC 5322 date in UTC: "Sat, 19 Dec 2026 14:05:09 +0000".
std::string FormatDate(std::chrono::system_clock::time_point t);

// The domain of the Message-ID: what follows the last "@" of the sender address, else
// "localhost".
std::string_view MessageIdDomain(std::string_view from);

// 2 × bytes lower-case hex digits from the random source; when it fails, the hex form of now in
// nanoseconds since the Unix epoch instead.
std::string RandomHex(password_generator::IRandomSource& random, std::size_t bytes,
                      std::chrono::system_clock::time_point now);

}  // namespace quillmoor::email_sender
