/*
 * Builds the complete text of a mail message: header lines, an empty line, then one plain body or
 * a plain and an HTML part between boundary lines. Compose drives the other functions, which
 * supply the date, the random digits and the domain for its headers. Time and randomness come in
 * as arguments and nothing is kept between calls, so the same inputs and random bytes give the
 * same message. Header values are written as they come, which is why callers must strip line
 * breaks first.
 */
#include "internal/modules/email_sender/compose.h"

#include <array>
#include <cstdio>
#include <vector>

#include "internal/platform/smtp/header_words.h"
#include "internal/platform/text.h"

namespace quillmoor::email_sender {

std::string FormatDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down even before 1970, where a plain cast rounds towards zero. Half a second
  // before the epoch becomes -1 s, so the day is -1 and the rest 86399 s, printed as 23:59:59 and
  // not as a negative time.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  char buf[64];
  // c_encoding counts from Sunday = 0, matching kDays, while months count from 1, hence the - 1:
  // December is 12 and takes index 11.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d +0000", kDays[weekday(days).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string_view MessageIdDomain(std::string_view from) {
  std::size_t at = from.rfind('@');
  if (at == std::string_view::npos || at + 1 == from.size()) return "localhost";
  // The result is a view into from, so it must not outlive that string.
  return from.substr(at + 1);
}

std::string RandomHex(password_generator::IRandomSource& random, std::size_t bytes,
                      std::chrono::system_clock::time_point now) {
  std::vector<unsigned char> raw(bytes);
  std::string out;
  if (random.Fill(raw)) {
    out.reserve(bytes * 2);
    AppendHex(out, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    return out;
  }
  // Here the length no longer follows bytes: a 64-bit count gives at most 16 digits, which fits
  // buf with its closing NUL.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(ns));
  return buf;
}

std::string Compose(const Letter& letter, std::chrono::system_clock::time_point now,
                    password_generator::IRandomSource& random) {
  std::string m;
  m.reserve(512 + letter.Body.size() + letter.HTML.size());
  auto header = [&m](std::string_view name, std::string_view value) {
    m.append(name).append(": ").append(value).append("\r\n");
  };

  if (letter.FromName.empty()) {
    header("From", letter.From);
  } else {
    // Only the display name is encoded; the address must stay literal between the angle brackets.
    header("From", smtp::EncodeHeaderText(letter.FromName) + " <" + letter.From + ">");
  }
  header("To", letter.To);
  header("Subject", smtp::EncodeHeaderText(letter.Subject));
  header("Date", FormatDate(now));
  header("Message-ID", "<" + RandomHex(random, 12, now) + "@" + std::string(MessageIdDomain(letter.From)) + ">");
  if (!letter.ReplyTo.empty()) header("Reply-To", letter.ReplyTo);
  header("MIME-Version", "1.0");

  if (letter.HTML.empty()) {
    header("Content-Type", "text/plain; charset=utf-8");
    // The leading CR LF makes the empty line that ends the headers.
    m.append("\r\n").append(letter.Body).append("\r\n");
    return m;
  }

  // The boundary must not occur as a line in either body. 10 random bytes give 20 hex digits, 36
  // characters with the prefix, well under the limit of 70.
  const std::string boundary = "----=_quillmoor_" + RandomHex(random, 10, now);
  // The quotes are required because the boundary contains "=", which a bare parameter value may
  // not.
  header("Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
  m.append("\r\n");
  auto part = [&](std::string_view type, std::string_view body) {
    m.append("--").append(boundary).append("\r\n");
    header("Content-Type", type);
    header("Content-Transfer-Encoding", "8bit");
    m.append("\r\n").append(body).append("\r\n");
  };
  // Order matters: in multipart/alternative the last part a reader can show is preferred, so HTML
  // follows plain text.
  part("text/plain; charset=utf-8", letter.Body);
  part("text/html; charset=utf-8", letter.HTML);
  m.append("--").append(boundary).append("--\r\n");
  return m;
}

}  // namespace quillmoor::email_sender
