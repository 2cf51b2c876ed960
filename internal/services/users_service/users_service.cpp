/*
 * Carries out the account operations by calling the injected stores, hasher, mail sender and token
 * processor in turn, stopping at the first failure that matters. Login and Refresh both end in
 * IssuePair, which records the new refresh token so that a later Refresh can spend it. Sign-up
 * stores the account before mailing and undoes it when the letter fails, while a password reset
 * mails first and stores afterwards. Addresses from callers pass through normalizeEmail before a
 * lookup, and role changes pass through RoleChanges, which checks the name before the store is
 * touched.
 */
#include "internal/services/users_service/users_service.h"

#include <algorithm>

#include "internal/modules/roles/roles.h"
#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/log.h"
#include "internal/platform/smtp/address.h"
#include "internal/services/users_service/letters.h"

namespace quillmoor::users_service {

std::string normalizeEmail(std::string_view email) {
  std::string out;
  string_tools::utf8::AppendLower(out, string_tools::utf8::Trim(email));
  return out;
}

Result<void> validateEmail(std::string_view email) {
  if (email.empty()) return Fail(ErrEmailMissing);
  // The limit counts bytes, not characters, and is tested before the parser sees the text.
  if (email.size() > limits::kEmailBytes) return Fail(ErrEmailInvalid);
  Result<smtp::Mailbox> box = smtp::ParseMailbox(email);
  // Refuses an address with a display name. One that is merely wrapped in angle brackets has an
  // empty name and passes here, but fails the comparison below because the brackets are not part
  // of AddrSpec.
  if (!box || !box->Name.empty()) return Fail(ErrEmailInvalid);
  // The address part is a slice of the text, so only the case of the two could differ.
  if (normalizeEmail(box->AddrSpec) != normalizeEmail(email)) return Fail(ErrEmailInvalid);
  return {};
}

// The stores and modules are kept as references, while the base address and the clock are owned.
// The address is used as given for the link in the letters, and roleChanges_ works on the same
// user store as the service.
UsersService::UsersService(repos::IUsersRepo& usersRepo, password_generator::IPasswordGenerator& passwordGenerator,
                           const email_sender::IEmailSender& emailSender, const IProcessorJWT& processorJWT,
                           repos::IRefreshTokensRepo& refreshTokensRepo, std::string appBaseURL,
                           const IPasswordHasher& passwordHasher, Now now)
    : usersRepo_(usersRepo),
      passwordGenerator_(passwordGenerator),
      emailSender_(emailSender),
      processorJWT_(processorJWT),
      refreshTokensRepo_(refreshTokensRepo),
      appBaseURL_(std::move(appBaseURL)),
      passwordHasher_(passwordHasher),
      now_(std::move(now)),
      roleChanges_(usersRepo) {}

// The cheap checks come first, so a refused request costs no password generation and no place in
// the hash pool. The letter is sent only once the account is stored, so a store error means no
// mail went out.
Result<void> UsersService::AddUser(const Context& ctx, const std::string& username, std::string_view rawEmail,
                                   bool acceptTerms, bool acceptPrivacy, const std::string& clientIP,
                                   const std::string& userAgent) {
  if (!acceptTerms || !acceptPrivacy) return Fail(ErrTermsNotAccepted);
  // The name is stored as given, neither trimmed nor changed in case; only its length is checked
  // here.
  if (!limits::FitsChars(username, limits::kNameChars)) return Fail(ErrUsernameTooLong);
  const std::string email = normalizeEmail(rawEmail);
  if (auto valid = validateEmail(email); !valid) return valid;

  Result<std::string> password = passwordGenerator_.Generate();
  if (!password) return Fail(password.error());
  Result<std::string> hash = passwordHasher_.Hash(ctx, *password);
  if (!hash) return Fail(hash.error());

  // One row per document, both with the same version, address and user agent. They go to the store
  // in the same call as the account, so there is no separate step here that could fail between
  // them.
  const std::vector<repos::Agreement> agreements = {
      {.AgreementType = std::string(kTermsAgreement),
       .Version = std::string(kAgreementVersion),
       .IP = clientIP,
       .UserAgent = userAgent},
      {.AgreementType = std::string(kPrivacyAgreement),
       .Version = std::string(kAgreementVersion),
       .IP = clientIP,
       .UserAgent = userAgent},
  };
  Result<std::int64_t> id =
      usersRepo_.AddUserWithAgreements(ctx, username, email, *hash, {std::string(kNewAccountRole)}, agreements);
  if (!id) return Fail(id.error());

  const email_sender::Message letter{.To = email,
                                     .Subject = std::string(kWelcomeSubject),
                                     .Body = welcomePlain(username, email, *password, appBaseURL_),
                                     .HTML = welcomeHTML(username, email, *password, appBaseURL_)};
  Result<void> sent = emailSender_.Send(ctx, letter);
  if (sent) return {};

  // Nobody has the password: undo the sign-up, even if the caller has gone meanwhile.
  const Context undo = ctx.WithoutCancel().WithTimeout(kCompensationTimeout);
  // The id comes from the insert above, so the undo aims at the account this call created. Whether
  // or not it succeeds, the caller gets the error of the letter; a failed deletion appears only in
  // the log.
  if (Result<void> deleted = usersRepo_.DeleteUser(undo, *id); !deleted) {
    log::Print("email: отправка не удалась (" + sent.error().Text() +
               ") и компенсация не выполнена: " + deleted.error().Text());
  }
  return Fail(Wrap("email send: %w", sent.error()));
}

// The refresh token is read back through GetClaims because its id and expiry are needed for the
// stored row. The pair is returned only after that row exists, since Refresh would refuse an
// unrecorded token. Failures of the token processor become ErrNoAccess, while a store failure
// keeps its own error.
Result<TokenPair> UsersService::IssuePair(const Context& ctx, const repos::User& user) {
  // E-mail and roles are taken from the record passed in, so a role change reaches the tokens with
  // the next pair issued.
  Result<std::string> access = processorJWT_.GenerateAccessToken(user.ID, user.Email, user.Roles);
  if (!access) return Fail(ErrNoAccess);
  Result<std::string> refresh = processorJWT_.GenerateRefreshToken(user.ID);
  if (!refresh) return Fail(ErrNoAccess);
  Result<JWTClaims> claims = processorJWT_.GetClaims(*refresh);
  // The expiry is optional and is dereferenced just below, so a token without one must stop here.
  if (!claims || !claims->ExpiresAt) return Fail(ErrNoAccess);
  if (auto recorded = refreshTokensRepo_.AddRefreshToken(ctx, user.ID, *claims->ExpiresAt, claims->ID); !recorded) {
    return Fail(recorded.error());
  }
  return TokenPair{.AccessToken = std::move(*access), .RefreshToken = std::move(*refresh)};
}

Result<TokenPair> UsersService::Login(const Context& ctx, std::string_view email, std::string_view password) {
  // The address is normalised but not validated; the lookup alone decides.
  Result<repos::User> user = usersRepo_.GetUserByEmail(ctx, normalizeEmail(email));
  if (!user) return Fail(user.error());
  Result<bool> match = passwordHasher_.Verify(ctx, password, user->PasswordHash);
  // An error here means the check did not take place, for instance because ctx ended while waiting
  // for the pool. A wrong password arrives as a false value and is answered on the next line.
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrWrongLogin);
  return IssuePair(ctx, *user);
}

// The old token is spent before the account is read and the new pair made. A failure after that
// point does not bring it back, so the client then has to log in again.
Result<TokenPair> UsersService::Refresh(const Context& ctx, std::string_view refreshToken) {
  Result<JWTClaims> claims = processorJWT_.GetClaims(refreshToken);
  if (!claims) return Fail(ErrUserNotFound);
  // An access token carries no token id, so it never has a row and is refused here. The test
  // and the removal are one statement: of racing refreshes with one token, one wins.
  Result<bool> spent = refreshTokensRepo_.SpendRefreshToken(ctx, claims->UserID, claims->ID, now_());
  if (!spent) return Fail(spent.error());
  if (!*spent) return Fail(ErrUserNotFound);
  // Only the user id is taken from the old token; e-mail and roles come from this fresh read.
  Result<repos::User> user = usersRepo_.GetUserByID(ctx, claims->UserID);
  if (!user) return Fail(user.error());
  return IssuePair(ctx, *user);
}

Result<void> UsersService::RefreshPassword(const Context& ctx, std::string_view rawEmail) {
  const std::string email = normalizeEmail(rawEmail);
  if (auto valid = validateEmail(email); !valid) return valid;
  Result<repos::User> user = usersRepo_.GetUserByEmail(ctx, email);
  if (!user) {
    // Only the missing account is turned into success; other store errors still reach the caller.
    if (Is(user.error(), ErrUserNotFound)) return {};
    return Fail(user.error());
  }
  Result<std::string> password = passwordGenerator_.Generate();
  if (!password) return Fail(password.error());
  // Hashing comes before the letter, so a failure or an ended ctx here mails nothing and leaves
  // the old password in force.
  Result<std::string> hash = passwordHasher_.Hash(ctx, *password);
  if (!hash) return Fail(hash.error());
  // Name and address come from the stored account, not from the request.
  const email_sender::Message letter{.To = user->Email,
                                     .Subject = std::string(kResetSubject),
                                     .Body = resetPlain(user->Username, user->Email, *password, appBaseURL_),
                                     .HTML = resetHTML(user->Username, user->Email, *password, appBaseURL_)};
  // A failed letter returns before the update, so the old password keeps working; storing first
  // could leave an account whose password nobody received. Once the letter is out, an error of the
  // update is the answer.
  if (Result<void> sent = emailSender_.Send(ctx, letter); !sent) return Fail(Wrap("email send: %w", sent.error()));
  return usersRepo_.UpdateUserPassword(ctx, user->Email, *hash);
}

// The id alone is not enough: the account is read for its hash and the password checked before
// anything is deleted. A mismatch is ErrWrongPassword, a refused permission, unlike the
// ErrWrongLogin of Login, which means not authenticated.
Result<void> UsersService::DeleteAccount(const Context& ctx, std::int64_t userID, std::string_view password) {
  Result<repos::User> user = usersRepo_.GetUserByID(ctx, userID);
  if (!user) return Fail(user.error());
  Result<bool> match = passwordHasher_.Verify(ctx, password, user->PasswordHash);
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrWrongPassword);
  return usersRepo_.DeleteUser(ctx, userID);
}

namespace {

// The comparison is exact, so a different case or a stray space makes a name unknown. The error
// text repeats the name as it was given.
Result<void> CheckRole(const std::string& role) {
  if (std::find(roles::AllRoles.begin(), roles::AllRoles.end(), role) == roles::AllRoles.end()) {
    return Fail(ErrRoleNotSupported.WithText("role " + role + " not support"));
  }
  return {};
}

}  // namespace

Result<void> RoleChanges::AddUserRole(const Context& ctx, std::int64_t userID, const std::string& role) {
  if (auto known = CheckRole(role); !known) return known;
  return usersRepo_.AddUserRole(ctx, userID, role);
}

// Removal applies the same rule as adding, so a name outside the list cannot be removed through
// here even if an account holds it.
Result<void> RoleChanges::DeleteUserRole(const Context& ctx, std::int64_t userID, const std::string& role) {
  if (auto known = CheckRole(role); !known) return known;
  return usersRepo_.DeleteUserRole(ctx, userID, role);
}

// Forwards to roleChanges_, so the service and the role commands follow one rule.
Result<void> UsersService::AddUserRole(const Context& ctx, std::int64_t userID, const std::string& role) {
  return roleChanges_.AddUserRole(ctx, userID, role);
}

Result<void> UsersService::DeleteUserRole(const Context& ctx, std::int64_t userID, const std::string& role) {
  return roleChanges_.DeleteUserRole(ctx, userID, role);
}

// The store gets a row limit, so a list of kUserListRows entries may not be all the accounts.
Result<std::vector<repos::User>> UsersService::GetUsers(const Context& ctx) {
  return usersRepo_.GetUsers(ctx, limits::kUserListRows);
}

// The record also carries PasswordHash, which DeleteAccount reads from the same call, so a caller
// that passes accounts on must choose the fields.
Result<repos::User> UsersService::GetUserByID(const Context& ctx, std::int64_t userID) {
  return usersRepo_.GetUserByID(ctx, userID);
}

}  // namespace quillmoor::users_service
