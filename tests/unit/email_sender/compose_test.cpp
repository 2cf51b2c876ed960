#include "internal/modules/email_sender/compose.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmoor::email_sender {
namespace {

using namespace std::chrono;

// Bytes 0, 1, 2, ... on every fill.
class CountingSource final : public password_generator::IRandomSource {
 public:
  Result<void> Fill(std::span<unsigned char> out) override {
    // The count restarts at 0 on each call, so two draws from one source begin with the same
    // bytes. The cast wraps the value after 255.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
    return {};
  }
};

class BrokenSource final : public password_generator::IRandomSource {
 public:
  Result<void> Fill(std::span<unsigned char>) override { return Fail("getrandom: no entropy"); }
};

// 19 December 2026 is a Saturday, and the one-digit minutes and seconds show the zero padding in
// the expected dates.
const system_clock::time_point kNow = sys_days(year(2026) / December / 19) + hours(14) + minutes(5) + seconds(9);

TEST(FormatDate, Rfc5322InUtc) {
  EXPECT_EQ(FormatDate(kNow), "Sat, 19 Dec 2026 14:05:09 +0000");
  // The 999 milliseconds are dropped, not rounded up to the next second, and a one-digit day is
  // padded to "04".
  EXPECT_EQ(FormatDate(sys_days(year(2027) / January / 4) + milliseconds(999)), "Mon, 04 Jan 2027 00:00:00 +0000");
  EXPECT_EQ(FormatDate(sys_days(year(2028) / February / 29) + hours(23) + minutes(59) + seconds(59)),
            "Tue, 29 Feb 2028 23:59:59 +0000");
}

// A quoted local part may itself hold an at sign, so the search runs from the end:
// "\"a@b\"@c.example" gives "c.example", not "b\"@c.example". With no at sign, or nothing after
// it, the domain becomes "localhost", so the Message-ID keeps a right-hand side.
TEST(MessageIdDomain, AfterTheLastAtSign) {
  EXPECT_EQ(MessageIdDomain("bot@mail.example"), "mail.example");
  EXPECT_EQ(MessageIdDomain("\"a@b\"@c.example"), "c.example");
  EXPECT_EQ(MessageIdDomain("bot"), "localhost");
  EXPECT_EQ(MessageIdDomain("bot@"), "localhost");
  EXPECT_EQ(MessageIdDomain(""), "localhost");
}

TEST(RandomHex, FromTheSourceElseFromTheClock) {
  CountingSource counting;
  // 12 bytes give 24 hex digits, two for each byte with leading zeros kept.
  EXPECT_EQ(RandomHex(counting, 12, kNow), "000102030405060708090a0b");
  BrokenSource broken;
  // The cast fixes the unit, since the tick of system_clock differs between platforms. The
  // fallback is this count in plain hex: 16 digits for kNow, whatever length was asked for.
  auto ns = duration_cast<nanoseconds>(kNow.time_since_epoch()).count();
  char want[32];
  std::snprintf(want, sizeof want, "%llx", static_cast<unsigned long long>(ns));
  EXPECT_EQ(RandomHex(broken, 12, kNow), want);
}

TEST(Compose, PlainLetterByteForByte) {
  CountingSource random;
  std::string got = Compose(Letter{.From = "bot@mail.example",
                                   .FromName = "",
                                   .ReplyTo = "",
                                   .To = "player@example.com",
                                   .Subject = "Hello world",
                                   .Body = "line one\nline two"},
                            kNow, random);
  // With FromName empty the address stands without angle brackets, and with ReplyTo empty there is
  // no such header. The line feed inside the body stays bare; only a closing CR LF is added.
  EXPECT_EQ(got,
            "From: bot@mail.example\r\n"
            "To: player@example.com\r\n"
            "Subject: Hello world\r\n"
            "Date: Sat, 19 Dec 2026 14:05:09 +0000\r\n"
            "Message-ID: <000102030405060708090a0b@mail.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "line one\nline two\r\n");
}

TEST(Compose, MultipartLetterByteForByte) {
  CountingSource random;
  std::string got = Compose(Letter{.From = "bot",
                                   .FromName = "Клуб",
                                   .ReplyTo = "help@mail.example",
                                   .To = "Иван <ivan@example.com>",
                                   .Subject = "Привет",
                                   .Body = "text",
                                   .HTML = "<p>html</p>"},
                            kNow, random);
  const std::string b = "----=_quillmoor_00010203040506070809";
  EXPECT_EQ(got,
            "From: =?utf-8?q?=D0=9A=D0=BB=D1=83=D0=B1?= <bot>\r\n"
            "To: Иван <ivan@example.com>\r\n"
            "Subject: =?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?=\r\n"
            "Date: Sat, 19 Dec 2026 14:05:09 +0000\r\n"
            "Message-ID: <000102030405060708090a0b@localhost>\r\n"
            "Reply-To: help@mail.example\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"" +
                b +
                "\"\r\n"
                "\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "\r\n"
                "text\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "\r\n"
                "<p>html</p>\r\n"
                "--" +
                b + "--\r\n");
}

TEST(Compose, AsciiDisplayNameIsWrittenAsItIs) {
  CountingSource random;
  std::string got =
      Compose(Letter{.From = "bot@x", .FromName = "Quillmoor Team", .To = "a@b", .Subject = "s"}, kNow, random);
  EXPECT_TRUE(got.starts_with("From: Quillmoor Team <bot@x>\r\n")) << got;
}

}  // namespace
}  // namespace quillmoor::email_sender
