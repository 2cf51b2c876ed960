/*
 * Pins down the letters that carry a user's login and password: the cleaning of the base address,
 * the greeting, and the plain and HTML bodies for sign-up and password reset. Plain bodies are
 * compared whole, HTML ones by fragments and their order. The two forms treat values differently:
 * plain text trims the name and inserts the rest raw, while HTML keeps the name's spacing and
 * escapes it. An empty login address, which loginURL also returns for an address it refuses,
 * removes the link from both.
 */
#include "internal/services/users_service/letters.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmoor::users_service {
namespace {

// Counts matches that do not overlap, stepping past each one: "aa" is found once in "aaa". what
// must not be empty, or the search would stay in place for ever.
std::size_t Count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(LoginURL, NormalisesTheBaseAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://play.example//", "https://play.example"},
      {"  https://play.example/game/  ", "https://play.example/game"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"\t\xC2\xA0http://a.example/\n", "http://a.example"},
      {"play.example", ""},
      {"HTTPS://play.example", ""},
      {"ftp://play.example", ""},
      {"", ""},
      {"   ", ""},
      {"///", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(loginURL(in), want) << in;
}

// Line breaks inside the name vanish without leaving a space, so a name split by CR LF is joined
// again. When nothing is left after trimming, the comma goes too. Markup passes through, since
// escaping belongs to the HTML letters.
TEST(Greeting, TrimsAndJoinsTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Аня", "Привет, Аня!"},
      {"  Аня  ", "Привет, Аня!"},
      {"   ", "Привет!"},
      {"", "Привет!"},
      {"\r\n", "Привет!"},
      {"Ан\r\nя", "Привет, Аня!"},
      {"<b>Аня</b>", "Привет, <b>Аня</b>!"},
      {"\xE3\x80\x80Аня\xC2\xA0", "Привет, Аня!"},  // Unicode spaces at both ends
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(greeting(in), want) << in;
}

// The tab and the final space survive, so the function neither trims nor touches other control
// characters.
TEST(SanitizeLine, RemovesLineBreaksOnly) { EXPECT_EQ(sanitizeLine("a\rb\nc\td "), "abc\td "); }

// The expected text ends without a line break after the P.S. line, whereas the reset letter below
// ends with one.
TEST(PlainTexts, WelcomeByteForByte) {
  EXPECT_EQ(welcomePlain("Аня", "anya@example.com", "Xy7pQ2mN9aBc", "https://play.example"),
            "Привет, Аня!\n"
            "\n"
            "Твоя регистрация в «Quillmoor» прошла. Данные для входа:\n"
            "\n"
            "  Логин: anya@example.com\n"
            "  Пароль: Xy7pQ2mN9aBc\n"
            "\n"
            "Войти в игру: https://play.example\n"
            "\n"
            "Если ты не регистрировался — просто проигнорируй это письмо.\n"
            "\n"
            "— Команда «Quillmoor»\n"
            "P.S. Сохрани это письмо: пароль понадобится для входа.");
  // A blank name gives the short greeting. An empty address takes away the link line together with
  // one blank line, so a single blank line separates the password from the next paragraph.
  EXPECT_EQ(welcomePlain(" ", "a@b", "p", ""),
            "Привет!\n"
            "\n"
            "Твоя регистрация в «Quillmoor» прошла. Данные для входа:\n"
            "\n"
            "  Логин: a@b\n"
            "  Пароль: p\n"
            "\n"
            "Если ты не регистрировался — просто проигнорируй это письмо.\n"
            "\n"
            "— Команда «Quillmoor»\n"
            "P.S. Сохрани это письмо: пароль понадобится для входа.");
}

TEST(PlainTexts, ResetByteForByte) {
  EXPECT_EQ(resetPlain("Аня", "anya@example.com", "Xy7pQ2mN9aBc", "https://play.example"),
            "Привет, Аня!\n"
            "\n"
            "Ты запросил сброс пароля в «Quillmoor». Новый пароль для входа:\n"
            "\n"
            "  Логин: anya@example.com\n"
            "  Пароль: Xy7pQ2mN9aBc\n"
            "\n"
            "Войти в игру: https://play.example\n"
            "\n"
            "Никому не сообщай пароль и не пересылай это письмо.\n"
            "Если это был не ты — ответь на это письмо: мы поможем защитить аккаунт.\n"
            "\n"
            "— Команда «Quillmoor»\n");
  EXPECT_EQ(resetPlain("Аня", "a@b", "p", ""),
            "Привет, Аня!\n"
            "\n"
            "Ты запросил сброс пароля в «Quillmoor». Новый пароль для входа:\n"
            "\n"
            "  Логин: a@b\n"
            "  Пароль: p\n"
            "\n"
            "Никому не сообщай пароль и не пересылай это письмо.\n"
            "Если это был не ты — ответь на это письмо: мы поможем защитить аккаунт.\n"
            "\n"
            "— Команда «Quillmoor»\n");
}

// Plain text has no markup to protect, so an escaped password or link would reach the reader in a
// form that does not work when copied.
TEST(PlainTexts, ValuesGoInAsTheyAre) {
  std::string text = welcomePlain("<b>Аня</b>", "a&b@example.com", "p<\"'>", "https://x.example/?a=1&b=2");
  EXPECT_NE(text.find("Привет, <b>Аня</b>!"), std::string::npos);
  EXPECT_NE(text.find("  Логин: a&b@example.com\n"), std::string::npos);
  EXPECT_NE(text.find("  Пароль: p<\"'>\n"), std::string::npos);
  EXPECT_NE(text.find("Войти в игру: https://x.example/?a=1&b=2\n"), std::string::npos);
}

// Both builders share one signature, which lets a single loop test them. Each special character
// must be escaped exactly once: an ampersand replaced after the others would turn &lt; into
// &amp;lt;.
TEST(HtmlLetters, EscapeEveryInsertedValue) {
  for (auto build : {welcomeHTML, resetHTML}) {
    std::string html = build("<b>\"Аня\" & 'Ко'</b>", "a&b\"@example.com", "p<>'\"&", "https://x.example/?a=1&b=\"2\"");
    EXPECT_NE(html.find("<p>Привет, <strong>&lt;b&gt;&#34;Аня&#34; &amp; &#39;Ко&#39;&lt;/b&gt;</strong>!</p>"),
              std::string::npos);
    EXPECT_NE(html.find("<strong>a&amp;b&#34;@example.com</strong>"), std::string::npos);
    EXPECT_NE(html.find("<strong>p&lt;&gt;&#39;&#34;&amp;</strong>"), std::string::npos);
    EXPECT_NE(html.find("href=\"https://x.example/?a=1&amp;b=&#34;2&#34;\""), std::string::npos);
    // Holds for the template as well as the name: a <b> tag in the letter's own markup would fail
    // here.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
  }
}

// Unlike greeting, the HTML letter neither trims the name nor shortens the salutation: two spaces
// stay two spaces, and a line break stays inside the name.
TEST(HtmlLetters, NameUsedAsGivenAndButtonOnlyWithALoginAddress) {
  std::string html = welcomeHTML("  ", "a@b", "p", "");
  EXPECT_NE(html.find("<p>Привет, <strong>  </strong>!</p>"), std::string::npos);
  EXPECT_EQ(html.find("Войти в игру"), std::string::npos);
  EXPECT_EQ(html.find("<a "), std::string::npos);
  EXPECT_EQ(resetHTML("Аня", "a@b", "p", "").find("Войти в игру"), std::string::npos);

  std::string with = resetHTML("А\nня", "a@b", "p", "https://play.example");
  EXPECT_NE(with.find("<strong>А\nня</strong>"), std::string::npos);
  EXPECT_EQ(Count(with, buttonHTML("https://play.example", "Войти в игру")), 1u);
}

TEST(HtmlLetters, ContentInOrderWithoutThePlainSignature) {
  std::string welcome = welcomeHTML("Аня", "a@b", "p", "https://play.example");
  std::size_t greet = welcome.find("Привет, <strong>Аня</strong>!");
  std::size_t intro = welcome.find("<p>Твоя регистрация в «Quillmoor» прошла. Данные для входа:</p>");
  std::size_t creds = welcome.find(credentialsBlockHTML("a@b", "p"));
  std::size_t button = welcome.find(buttonHTML("https://play.example", "Войти в игру"));
  std::size_t ignore = welcome.find(
      "<p style=\"color:#777777;font-size:13px;\">Если ты не регистрировался — просто проигнорируй это письмо.</p>");
  // One check covers all five positions: a missing fragment gives npos, the largest value, so it
  // could not be smaller than a position that was found.
  ASSERT_NE(ignore, std::string::npos);
  EXPECT_TRUE(greet < intro && intro < creds && creds < button && button < ignore);

  std::string reset = resetHTML("Аня", "a@b", "p", "https://play.example");
  std::size_t keep = reset.find("<p>Никому не сообщай пароль и не пересылай это письмо.</p>");
  std::size_t not_you = reset.find(
      "<p style=\"color:#777777;font-size:13px;\">Если это был не ты — ответь на это письмо: мы поможем защитить "
      "аккаунт.</p>");
  ASSERT_NE(not_you, std::string::npos);
  // The same reasoning holds here: with not_you found, the chain button < keep < not_you also
  // proves that the first two are present.
  EXPECT_LT(reset.find(buttonHTML("https://play.example", "Войти в игру")), keep);
  EXPECT_LT(keep, not_you);

  for (const std::string& html : {welcome, reset}) {
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"ru\">\n")) << html.substr(0, 40);
    EXPECT_EQ(html.find("— Команда"), std::string::npos);
    EXPECT_EQ(html.find("P.S."), std::string::npos);
    EXPECT_NE(html.find(">QUILLMOOR</span>"), std::string::npos);
    EXPECT_NE(html.find("Это автоматическое письмо сервиса «Quillmoor».<br>\n"
                        "Если ты получил его по ошибке — просто ответь на это письмо."),
              std::string::npos);
    EXPECT_EQ(Count(html, "role=\"presentation\""), 4u);  // outer, card, credentials, button
    // Ties the two counts together, so a table that gets the role but not the zero padding and
    // spacing shows up as a difference.
    EXPECT_EQ(Count(html, "role=\"presentation\" "), Count(html, "cellpadding=\"0\" cellspacing=\"0\""));
  }
}

// The top border belongs to the second row only and draws the line between login and password. The
// button's label is escaped by buttonHTML itself, so callers pass it raw.
TEST(HtmlBlocks, CredentialsAndButton) {
  std::string creds = credentialsBlockHTML("a@b", "pw");
  EXPECT_NE(creds.find("style=\"margin:16px 0;border:1px solid #e3ddd2;border-radius:6px;background:#faf8f5;"
                       "width:100%;\""),
            std::string::npos);
  EXPECT_NE(creds.find("<td style=\"padding:12px 16px;font-size:14px;color:#555555;width:120px;\">Логин</td>"),
            std::string::npos);
  EXPECT_NE(creds.find("<td style=\"padding:12px 16px;font-size:14px;color:#555555;width:120px;border-top:1px solid "
                       "#e3ddd2;\">Пароль</td>"),
            std::string::npos);
  EXPECT_NE(creds.find("color:#1a1a2e;border-top:1px solid #e3ddd2;\"><strong>pw</strong>"), std::string::npos);

  std::string button = buttonHTML("https://play.example", "Войти <в> игру");
  EXPECT_NE(button.find("<td style=\"border-radius:6px;background:#c9a227;\">"), std::string::npos);
  EXPECT_NE(button.find("<a href=\"https://play.example\" style=\"display:inline-block;padding:12px 28px;"
                        "color:#1a1a2e;font-weight:bold;text-decoration:none;font-size:15px;border-radius:6px;\">"
                        "Войти &lt;в&gt; игру</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmoor::users_service
