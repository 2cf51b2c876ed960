/*
 * Builds the account letters as strings from constant texts and the caller's values, with no input
 * or output of its own. The plain letters start from PlainHead and append their closing lines; the
 * HTML letters start from HtmlHead, add their closing notes and pass the whole to Page, which puts
 * the frame around it. Values are escaped at the point where they enter markup, in GreetingHTML,
 * credentialsBlockHTML and buttonHTML. Page, Muted and the intro arguments take their text as it
 * is, so only constants or finished markup may go through them.
 */
#include "internal/services/users_service/letters.h"

#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/settings.h"

namespace quillmoor::users_service {
namespace {

// Used by the plain link line and by the HTML button, so both alternatives of a letter name the
// link alike.
constexpr std::string_view kLoginLabel = "Войти в игру";

// Works byte by byte: the five replaced characters are ASCII, and no byte of a multi-byte UTF-8
// sequence equals one of them, so Cyrillic text passes unchanged. Apply it once per value, since a
// second pass would escape the ampersands that the first one wrote.
std::string Escape(std::string_view s) {
  std::string out;
  // Each replacement adds 3 or 4 bytes, so 16 spare bytes take at least four of them before the
  // string has to grow.
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // buttonHTML puts an escaped value inside a double-quoted attribute, which a bare double
      // quote would end early.
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The frame both HTML letters share: header band, the letter's content, footer.
std::string Page(std::string_view content) {
  // Both tables are still open where this literal ends, and the literal after the content closes
  // them in reverse order. An element opened in one half needs its end in the other.
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"ru\">\n"
      "<head>\n"
      "<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "</head>\n"
      "<body style=\"margin:0;padding:0;background:#f4f1ec;font-family:Arial, Helvetica, sans-serif;\">\n"
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"width:100%;background:#f4f1ec;padding:24px 0;\">\n"
      "<tr>\n"
      "<td align=\"center\">\n"
      "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"max-width:600px;width:100%;background:#ffffff;border-radius:8px;overflow:hidden;\">\n"
      "<tr>\n"
      "<td style=\"background:#1a1a2e;padding:20px 28px;\">\n"
      "<span style=\"color:#ffffff;font-size:20px;font-weight:bold;letter-spacing:1px;\">QUILLMOOR</span>\n"
      "</td>\n"
      "</tr>\n"
      "<tr>\n"
      "<td style=\"padding:28px;color:#222222;font-size:15px;line-height:1.6;\">\n";
  // Goes in unescaped: the content must be finished markup that closes whatever it opens, or the
  // footer would land inside it.
  out += content;
  out +=
      "\n"
      "</td>\n"
      "</tr>\n"
      "<tr>\n"
      "<td style=\"padding:20px 28px;background:#faf8f5;color:#777777;font-size:12px;line-height:1.5;\">\n"
      "Это автоматическое письмо сервиса «Quillmoor».<br>\n"
      "Если ты получил его по ошибке — просто ответь на это письмо.\n"
      "</td>\n"
      "</tr>\n"
      "</table>\n"
      "</td>\n"
      "</tr>\n"
      "</table>\n"
      "</body>\n"
      "</html>\n";
  return out;
}

// The greeting paragraph of the HTML letters: the name as given, escaped, never replaced.
std::string GreetingHTML(std::string_view name) { return "<p>Привет, <strong>" + Escape(name) + "</strong>!</p>\n"; }

// Does not escape its text; the callers here pass constants.
std::string Muted(std::string_view text) {
  return "<p style=\"color:#777777;font-size:13px;\">" + std::string(text) + "</p>";
}

// Greeting, intro, credentials and the login line: the part both plain letters share.
std::string PlainHead(std::string_view name, std::string_view intro, std::string_view email, std::string_view password,
                      std::string_view login_url) {
  // greeting also handles a blank name, so this line is there whatever the account is called.
  std::string out = greeting(name);
  out.append("\n\n").append(intro).append("\n\n");
  out.append("  Логин: ").append(email).append("\n");
  out.append("  Пароль: ").append(password).append("\n\n");
  // The text before and after this line ends in a blank line, so the closing notes start a
  // paragraph of their own with or without the link.
  if (!login_url.empty()) out.append(kLoginLabel).append(": ").append(login_url).append("\n\n");
  return out;
}

// The HTML counterpart of PlainHead, with the same parts in the same order. The helpers escape
// name, e-mail, password and address; intro is inserted as it stands.
std::string HtmlHead(std::string_view name, std::string_view intro, std::string_view email, std::string_view password,
                     std::string_view login_url) {
  std::string out = GreetingHTML(name);
  out.append("<p>").append(intro).append("</p>\n");
  out += credentialsBlockHTML(email, password);
  if (!login_url.empty()) out += buttonHTML(login_url, kLoginLabel);
  return out;
}

// The intros and notes serve both alternatives and enter the HTML unescaped, so they must stay
// free of characters that HTML treats as markup.
constexpr std::string_view kWelcomeIntro = "Твоя регистрация в «Quillmoor» прошла. Данные для входа:";
constexpr std::string_view kWelcomeIgnore = "Если ты не регистрировался — просто проигнорируй это письмо.";
constexpr std::string_view kResetIntro = "Ты запросил сброс пароля в «Quillmoor». Новый пароль для входа:";
constexpr std::string_view kResetKeep = "Никому не сообщай пароль и не пересылай это письмо.";
constexpr std::string_view kResetNotYou = "Если это был не ты — ответь на это письмо: мы поможем защитить аккаунт.";
// Closes the plain letters only; the HTML ones end with the footer of Page.
constexpr std::string_view kSignature = "— Команда «Quillmoor»";

}  // namespace

// An empty result, handed on as login_url, makes the letters leave out the link.
std::string loginURL(std::string_view base) { return NormaliseBaseURL(base); }

// Nothing takes the place of a removed break: "Ann\r\nLee" becomes "AnnLee", without a space.
std::string sanitizeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string greeting(std::string_view name) {
  // Trimming deals with the ends and sanitizeLine with breaks inside the name. The test for
  // emptiness has to follow both, so that a name of nothing but white space gets the short
  // greeting.
  std::string cleaned = sanitizeLine(string_tools::utf8::Trim(name));
  if (cleaned.empty()) return "Привет!";
  return "Привет, " + cleaned + "!";
}

std::string welcomePlain(std::string_view name, std::string_view email, std::string_view password,
                         std::string_view login_url) {
  std::string out = PlainHead(name, kWelcomeIntro, email, password, login_url);
  out.append(kWelcomeIgnore).append("\n\n");
  out.append(kSignature).append("\n");
  // The last line has no line break after it, whereas resetPlain ends with one.
  out.append("P.S. Сохрани это письмо: пароль понадобится для входа.");
  return out;
}

std::string resetPlain(std::string_view name, std::string_view email, std::string_view password,
                       std::string_view login_url) {
  std::string out = PlainHead(name, kResetIntro, email, password, login_url);
  out.append(kResetKeep).append("\n");
  out.append(kResetNotYou).append("\n\n");
  out.append(kSignature).append("\n");
  return out;
}

std::string welcomeHTML(std::string_view name, std::string_view email, std::string_view password,
                        std::string_view login_url) {
  return Page(HtmlHead(name, kWelcomeIntro, email, password, login_url) + Muted(kWelcomeIgnore));
}

// The warning to keep the password secret is a normal paragraph, and only the note for someone who
// did not ask for the reset is muted.
std::string resetHTML(std::string_view name, std::string_view email, std::string_view password,
                      std::string_view login_url) {
  std::string content = HtmlHead(name, kResetIntro, email, password, login_url);
  content.append("<p>").append(kResetKeep).append("</p>\n");
  content += Muted(kResetNotYou);
  return Page(content);
}

std::string credentialsBlockHTML(std::string_view email, std::string_view password) {
  constexpr std::string_view kLabel = "padding:12px 16px;font-size:14px;color:#555555;width:120px;";
  constexpr std::string_view kValue = "padding:12px 16px;font-size:14px;";
  // Added to both cells of the second row only, which draws the line between the two rows.
  constexpr std::string_view kRule = "border-top:1px solid #e3ddd2;";
  std::string out =
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"margin:16px 0;border:1px solid #e3ddd2;border-radius:6px;background:#faf8f5;width:100%;\">\n";
  out.append("<tr>\n");
  out.append("<td style=\"").append(kLabel).append("\">Логин</td>\n");
  out.append("<td style=\"").append(kValue).append("color:#222222;\"><strong>").append(Escape(email));
  out.append("</strong></td>\n</tr>\n");
  out.append("<tr>\n");
  out.append("<td style=\"").append(kLabel).append(kRule).append("\">Пароль</td>\n");
  out.append("<td style=\"").append(kValue).append("color:#1a1a2e;").append(kRule).append("\"><strong>");
  // Without escaping, a password holding an ampersand or an angle bracket could be displayed
  // differently from the one that was hashed.
  out.append(Escape(password)).append("</strong></td>\n</tr>\n");
  out.append("</table>\n");
  return out;
}

// Expects the plain address and label, because it escapes both itself; an ampersand in a query
// string is turned back by the mail client when it reads the attribute.
std::string buttonHTML(std::string_view url, std::string_view label) {
  std::string out =
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" style=\"margin:20px 0;\">\n"
      "<tr>\n"
      "<td style=\"border-radius:6px;background:#c9a227;\">\n";
  out.append("<a href=\"").append(Escape(url)).append("\" ");
  out.append(
      "style=\"display:inline-block;padding:12px 28px;color:#1a1a2e;font-weight:bold;"
      "text-decoration:none;font-size:15px;border-radius:6px;\">");
  out.append(Escape(label)).append("</a>\n");
  out.append("</td>\n</tr>\n</table>\n");
  return out;
}

}  // namespace quillmoor::users_service
