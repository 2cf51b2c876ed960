// The two account letters, each a plain text and an HTML alternative: the sign-up letter with
// the log-in name and the generated password, and the password-reset letter with the new one.
// Every value put into HTML is escaped; the plain texts carry the values as they are.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::users_service {

inline constexpr std::string_view kWelcomeSubject = "Твой доступ к «Quillmoor»";
inline constexpr std::string_view kResetSubject = "Новый пароль для «Quillmoor»";

// The web client's address from the configured base address: white space trimmed, trailing
// "/" removed, kept only when it starts with "http://" or "https://"; otherwise empty.
std::string loginURL(std::string_view base);

// Every CR and LF removed.
std::string sanitizeLine(std::string_view s);

// "Привет, <name>!" with the name trimmed and joined into one line; "Привет!" when nothing is
// left of it.
std::string greeting(std::string_view name);

// The bodies; login_url may be empty (then there is no link and no button).
std::string welcomePlain(std::string_view name, std::string_view email, std::string_view password,
                         std::string_view login_url);
std::string welcomeHTML(std::string_view name, std::string_view email, std::string_view password,
                        std::string_view login_url);
std::string resetPlain(std::string_view name, std::string_view email, std::string_view password,
                       std::string_view login_url);
std::string resetHTML(std::string_view name, std::string_view email, std::string_view password,
                      std::string_view login_url);

// The table of log-in name and password.
std::string credentialsBlockHTML(std::string_view email, std::string_view password);
// The gold link button.
std::string buttonHTML(std::string_view url, std::string_view label);

}  // namespace quillmoor::users_service
