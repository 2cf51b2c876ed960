// The account service: sign-up with the recorded acceptance of the legal documents, log-in,
// rotating single-use refresh tokens, password reset by letter, account deletion, role changes
// and the reading of accounts. Users never choose passwords: sign-up and reset generate one,
// store only its bcrypt hash and mail the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/limits/limits.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/repos/records/records.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "internal/services/users_service/password_hasher.h"

namespace quillmoor::users_service {

inline const Error ErrTermsNotAccepted =
    Error::New("Необходимо принять Пользовательское соглашение и Политику конфиденциальности", Code::kInvalidArgument);
inline const Error ErrEmailMissing = Error::New("Email не указан", Code::kInvalidArgument);
inline const Error ErrEmailInvalid = Error::New("Некорректный email", Code::kInvalidArgument);
inline const Error ErrWrongLogin = Error::New("Не верен email или пароль", Code::kUnauthenticated);
inline const Error ErrNoAccess = Error::New("Не получилось получить доступ", Code::kInternal);
inline const Error ErrWrongPassword = Error::New("Неверный пароль", Code::kPermissionDenied);
// Its text names the role: "role Admin not support".
inline const Error ErrRoleNotSupported = Error::New("role not support", Code::kInvalidArgument);
// A refused refresh reads like an unknown account, whatever the reason.
inline const Error ErrUsernameTooLong = limits::TooLong("Имя пользователя", limits::kNameChars);
using repos::ErrUserNotFound;

// The role list of a new account and the documents accepted at sign-up.
inline constexpr std::string_view kNewAccountRole = "user";
inline constexpr std::string_view kTermsAgreement = "terms";
inline constexpr std::string_view kPrivacyAgreement = "privacy";
inline constexpr std::string_view kAgreementVersion = "1.0";

// How long undoing a sign-up whose letter failed may take; it does not end with the request.
inline constexpr std::chrono::seconds kCompensationTimeout{30};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
};

// Trimmed of Unicode white space, then lower-cased code point by code point.
std::string normalizeEmail(std::string_view email);
// On a normalised e-mail: ErrEmailMissing when empty; ErrEmailInvalid unless the text is one
// RFC 5322 address and nothing else (no display name, angle brackets, comment or group).
Result<void> validateEmail(std::string_view email);

// Role changes alone: the role-name rule and the store's update, shared by the account service
// and the operator's role commands (which have no mail server or token processor). Holds only
// the store.
class RoleChanges {
 public:
  explicit RoleChanges(repos::IUsersRepo& usersRepo) : usersRepo_(usersRepo) {}

  // Only the names of roles::AllRoles, compared exactly (ErrRoleNotSupported naming the role);
  // an unknown id changes nothing.
  Result<void> AddUserRole(const Context& ctx, std::int64_t userID, const std::string& role);
  Result<void> DeleteUserRole(const Context& ctx, std::int64_t userID, const std::string& role);

 private:
  repos::IUsersRepo& usersRepo_;
};

// Holds references to its stores and modules (all outliving it, all safe for concurrent use)
// and no mutable state: concurrent calls meet only in the database.
class UsersService {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  UsersService(
      repos::IUsersRepo& usersRepo, password_generator::IPasswordGenerator& passwordGenerator,
      const email_sender::IEmailSender& emailSender, const IProcessorJWT& processorJWT,
      repos::IRefreshTokensRepo& refreshTokensRepo, std::string appBaseURL, const IPasswordHasher& passwordHasher,
      Now now = [] { return std::chrono::system_clock::now(); });

  // Creates the account with the role "user" and the acceptance rows (address and user agent as
  // given, possibly empty), then mails the generated password. When the letter fails the account
  // is deleted again, under a context the caller's end does not cut short, and the answer is
  // "email send: %w"; only if that deletion fails too does the account stay (and a line is
  // logged with both errors).
  Result<void> AddUser(const Context& ctx, const std::string& username, std::string_view email, bool acceptTerms,
                       bool acceptPrivacy, const std::string& clientIP, const std::string& userAgent);
  // An access token and a recorded refresh token for the account of email and password.
  Result<TokenPair> Login(const Context& ctx, std::string_view email, std::string_view password);
  // Spends refreshToken (once only, also when refreshes race) for a new pair made from the
  // account as it is stored now.
  Result<TokenPair> Refresh(const Context& ctx, std::string_view refreshToken);
  // Mails a new password and stores its hash. An e-mail without an account is a success with no
  // letter, so the answer tells nothing about which e-mails have accounts.
  Result<void> RefreshPassword(const Context& ctx, std::string_view email);
  // Deletes the account when password is its password (ErrWrongPassword otherwise).
  Result<void> DeleteAccount(const Context& ctx, std::int64_t userID, std::string_view password);
  // As RoleChanges.
  Result<void> AddUserRole(const Context& ctx, std::int64_t userID, const std::string& role);
  Result<void> DeleteUserRole(const Context& ctx, std::int64_t userID, const std::string& role);
  Result<std::vector<repos::User>> GetUsers(const Context& ctx);
  Result<repos::User> GetUserByID(const Context& ctx, std::int64_t userID);

 private:
  // Both tokens for the account, the refresh token recorded.
  Result<TokenPair> IssuePair(const Context& ctx, const repos::User& user);

  repos::IUsersRepo& usersRepo_;
  password_generator::IPasswordGenerator& passwordGenerator_;
  const email_sender::IEmailSender& emailSender_;
  const IProcessorJWT& processorJWT_;
  repos::IRefreshTokensRepo& refreshTokensRepo_;
  const std::string appBaseURL_;
  const IPasswordHasher& passwordHasher_;
  Now now_;
  RoleChanges roleChanges_;
};

}  // namespace quillmoor::users_service
