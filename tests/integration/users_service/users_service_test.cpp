// The account service on the real stores (a fresh PostgreSQL database per test), the real mail
// sender against the project's test SMTP server (letters read back with mailparser), the real
// token processor and bcrypt on the hash pool; Python's bcrypt checks our hashes and makes
// hashes that ours must accept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/hash_pool.h"
#include "internal/services/users_service/letters.h"
#include "internal/services/users_service/password_hasher.h"
#include "internal/services/users_service/users_service.h"
#include "tests/integration/repos/repos_fixture.h"
#include "tests/support/result_matchers/result_matchers.h"
#include "tests/support/smtp_test_server/smtp_test_server.h"
#include "tests/support/test_process/test_process.h"

namespace quillmoor::users_service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using repos::test::Guard;
using repos::test::Outcome;
using repos::test::Why;

constexpr std::string_view kBaseURL = "https://quillmoor.example";
// Signs the tokens of the fixture's processor_; a token made under a different secret must be
// refused.
constexpr std::string_view kSecret = "integration-secret";
const std::string kRefused = "refused@example.com";  // the test server answers 550 for it

// The extra arguments reach the script as sys.argv[1] onwards, so the "$" signs of a hash need no
// quoting in the Python source. A command that fails yields "", the same as one that prints
// nothing.
std::string PythonBcrypt(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", "import bcrypt, sys\n" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = test::RunCommand(argv).value_or("");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// False covers both a mismatch and a Python run that gave no output, so a negative check proves
// something only beside a positive one.
bool PythonChecks(const std::string& password, const std::string& hash) {
  return PythonBcrypt("print(bcrypt.checkpw(sys.argv[1].encode(), sys.argv[2].encode()))", {password, hash}) == "True";
}
// The prefix goes in without dollar signs: "2b" at cost 10 gives a hash that starts with
// "$2b$10$".
std::string PythonHash(const std::string& password, const std::string& prefix) {
  return PythonBcrypt("print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(10, sys.argv[2].encode())).decode())",
                      {password, prefix});
}

std::string Rstrip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Letters in the other case; generated passwords (12 of 62 characters) all but surely hold one.
std::string SwapCase(std::string s) {
  for (char& c : s) {
    // isupper and the conversions are undefined for negative values, which a plain char can hold,
    // hence the detour through unsigned char. Digits come back unchanged.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return s;
}

// The SMTP server and the hash pool are costly to start and live for the whole suite, while
// repositories, hasher, sender and service are rebuilt for each test. Letters from earlier tests
// therefore stay in the sink, and the tests count from a baseline rather than from zero.
class UsersServiceTest : public repos::test::RepoTest {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // release() hands the server to a raw static pointer, which TearDownTestSuite deletes. If the
    // start failed, the reason is kept for SetUp to report, and hash_pool_ stays null.
    sink_ = test::SmtpTestServer::Start({"--refuse-rcpt", kRefused}, &why).release();
    if (sink_ == nullptr) {
      setup_error_ = why;
      return;
    }
    // Read by the sender when it is built: the test server's certificate is signed by this CA.
    setenv("SSL_CERT_FILE", sink_->CaFile().c_str(), 1);
    hash_pool_ = new HashPool({.threads = 4, .nice = 0, .idle = false});
  }
  // Runs once for this suite and once for the derived failure suite, which shares these statics,
  // so the pointers are cleared for the next SetUpTestSuite to fill. Deleting null after a failed
  // start does nothing.
  static void TearDownTestSuite() {
    delete hash_pool_;
    delete sink_;
    hash_pool_ = nullptr;
    sink_ = nullptr;
  }

  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Must come before the lines below: a null sink_ also means a null hash_pool_, and both are
    // dereferenced there.
    ASSERT_NE(sink_, nullptr) << setup_error_;
    users_repo_ = std::make_unique<repos::UsersRepo>(pool());
    tokens_repo_ = std::make_unique<repos::RefreshTokensRepo>(pool());
    hasher_ = std::make_unique<BcryptHasher>(*hash_pool_);
    mail_ = SenderTo("localhost", sink_->Port(), sink_->Password());
    service_ = Service(*mail_);
    // Taken last, as the baseline for NewLetters().
    letters_before_ = sink_->Letters().size();
  }

  // The user name is the test server's own, while host, port, password and timeout vary, so a test
  // can break one stage of sending at a time: a closed port, a wrong password or a peer that says
  // nothing. It reads sink_, which must be running.
  static std::unique_ptr<email_sender::Sender> SenderTo(const std::string& host, int port, const std::string& pw,
                                                        std::chrono::nanoseconds timeout = 10s) {
    return email_sender::NewSender(host, std::to_string(port), sink_->User(), pw, "Quillmoor", "", timeout);
  }
  // Uses the fixture's repositories, so a service made with a failing sender works on the same
  // accounts as service_, and one can check what the other left behind.
  std::unique_ptr<UsersService> Service(const email_sender::IEmailSender& mail) {
    return std::make_unique<UsersService>(*users_repo_, generator_, mail, processor_, *tokens_repo_,
                                          std::string(kBaseURL), *hasher_);
  }

  // Letters that arrived during this test.
  std::vector<json> NewLetters() {
    std::vector<json> all = sink_->Letters();
    // Relies on the sink keeping its letters in order of arrival: with a baseline of 3, the result
    // starts at index 3.
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(letters_before_), all.end());
  }
  static std::string PasswordIn(const json& letter) {
    std::smatch m;
    const std::string text = letter.value("text", "");
    // The length must agree with generator_{12}: a password of another length does not match and
    // comes back as "", which the callers treat as a failure.
    static const std::regex kPassword("  Пароль: ([A-Za-z0-9]{12})\n");
    return std::regex_search(text, m, kPassword) ? m[1].str() : std::string();
  }

  // Signs up and returns the mailed password ("" and a failure when that does not work).
  std::string SignUp(const std::string& name, const std::string& email, const std::string& ip = "198.51.100.1",
                     const std::string& agent = "test-agent") {
    // A baseline of its own, not letters_before_, lets one test sign up several accounts. Exactly
    // one more letter must arrive; none or two both end in the failure below.
    const std::size_t before = sink_->Letters().size();
    Result<void> r = service_->AddUser(Guard(), name, email, true, true, ip, agent);
    EXPECT_THAT(r, IsOk());
    std::vector<json> all = sink_->Letters();
    if (all.size() != before + 1) {
      ADD_FAILURE() << "no sign-up letter";
      return "";
    }
    return PasswordIn(all.back());
  }
  // The address is matched exactly as stored, so pass it trimmed and in lower case. An unknown one
  // gives 0.
  std::int64_t IdOf(const std::string& email) {
    const std::string id = Sql("SELECT id FROM users WHERE email = '" + email + "'");
    return id.empty() ? 0 : std::stoll(id);
  }
  std::string Users() { return Sql("SELECT count(*) FROM users"); }
  // Makes every kind ("INSERT", "UPDATE", "DELETE") of statement on table fail, by a trigger
  // raising "refuse_<table>_<kind>".
  void Refuse(const std::string& kind, const std::string& table) {
    const std::string name = "refuse_" + table + "_" + kind;
    // The message keeps its capitals because it is a string literal, whereas PostgreSQL folds the
    // unquoted function name to lower case. Tests can therefore search an error for
    // "refuse_users_DELETE" as written.
    Sql("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '" + name +
        "'; END $$");
    // A row-level trigger fires only when a row is touched, so a statement that matches no rows
    // still succeeds.
    Sql("CREATE TRIGGER " + name + " BEFORE " + kind + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name +
        "()");
  }
  // Drops the trigger but leaves its function, so the same kind and table can be refused once per
  // database; a second CREATE FUNCTION would clash with the first.
  void Allow(const std::string& kind, const std::string& table) {
    Sql("DROP TRIGGER refuse_" + table + "_" + kind + " ON " + table);
  }

  static test::SmtpTestServer* sink_;
  static HashPool* hash_pool_;
  static std::string setup_error_;

  // The 12 is also written into the pattern of PasswordIn and the size checks of the tests; change
  // them together.
  password_generator::PasswordGenerator generator_{12};
  ProcessorJWT processor_{kSecret};
  std::unique_ptr<repos::UsersRepo> users_repo_;
  std::unique_ptr<repos::RefreshTokensRepo> tokens_repo_;
  // Built on the suite's hash pool and destroyed with the test object, so it is gone before
  // TearDownTestSuite deletes the pool.
  std::unique_ptr<BcryptHasher> hasher_;
  std::unique_ptr<email_sender::Sender> mail_;
  std::unique_ptr<UsersService> service_;
  std::size_t letters_before_ = 0;
};

test::SmtpTestServer* UsersServiceTest::sink_ = nullptr;
HashPool* UsersServiceTest::hash_pool_ = nullptr;
std::string UsersServiceTest::setup_error_;

// ------------------------------------------------------------------------------------ sign-up

TEST_F(UsersServiceTest, SignUpMailsThePasswordRecordsBothAcceptancesAndTheLetterLogsIn) {
  // The address carries spaces, a tab and capitals, and the name holds markup and non-ASCII
  // letters. The first must come out trimmed and in lower case, the second unchanged.
  ASSERT_TRUE(service_->AddUser(Guard(), "Алиса <b>", "  Alice.Smith@Example.COM \t", true, true, "203.0.113.5",
                                "Mozilla/5.0 (X11; Linux) Тест"));
  const std::string email = "alice.smith@example.com";
  std::vector<json> letters = NewLetters();
  // Fatal, because letters[0] below would read past the end of an empty list.
  ASSERT_EQ(letters.size(), 1u);
  const json& letter = letters[0];
  const std::string password = PasswordIn(letter);
  ASSERT_EQ(password.size(), 12u) << letter.dump();
  EXPECT_EQ(letter["subject"], "Твой доступ к «Quillmoor»");
  EXPECT_EQ(letter["to"]["value"][0]["address"], email);
  // The envelope address is what the sender told the server in the SMTP dialogue, apart from the
  // To header checked above. Both must be the normalised one.
  EXPECT_EQ(letter["envelope"]["rcptTo"][0]["address"], email);
  // The expected text comes from the same template functions the service's letters are compared
  // with, so this checks the values filled in and the delivery, not the wording. Only the received
  // side is stripped here, so the plain template must not end in a line break.
  EXPECT_EQ(Rstrip(letter["text"]), welcomePlain("Алиса <b>", email, password, kBaseURL));
  EXPECT_EQ(Rstrip(letter["html"]), Rstrip(welcomeHTML("Алиса <b>", email, password, kBaseURL)));

  // The stored account: the e-mail normalised, the name as given, a "$2a$" cost-10 hash.
  EXPECT_EQ(Sql("SELECT username || '|' || roles::text || '|' || is_active FROM users WHERE email = '" + email + "'"),
            "Алиса <b>|[\"user\"]|true");
  const std::string hash = Sql("SELECT password_hash FROM users WHERE email = '" + email + "'");
  // A bcrypt hash has 60 characters: 7 for "$2a$10$" and 53 for the salt and digest.
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"))) << hash;
  EXPECT_TRUE(PythonChecks(password, hash)) << "Python's bcrypt refuses our hash";
  EXPECT_FALSE(PythonChecks(password + "x", hash));

  // Comparing user_id inside the query turns it into t, so the expected text does not depend on
  // the id the database gave out.
  EXPECT_EQ(Snapshot("(SELECT user_id = " + std::to_string(IdOf(email)) +
                         " AS own, agreement_type, version, ip, user_agent FROM user_agreements ORDER BY id)",
                     "1"),
            "(t,terms,1.0,203.0.113.5,\"Mozilla/5.0 (X11; Linux) Тест\")\n"
            "(t,privacy,1.0,203.0.113.5,\"Mozilla/5.0 (X11; Linux) Тест\")");

  // The mailed password logs in, with the e-mail in another mix of capitals.
  Result<TokenPair> tokens = service_->Login(Guard(), " ALICE.smith@EXAMPLE.com", password);
  ASSERT_THAT(tokens, IsOk());
  Result<JWTClaims> access = processor_.GetClaims(tokens->AccessToken);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->UserID, IdOf(email));
  EXPECT_EQ(access->UserEmail, email);
  EXPECT_EQ(access->Roles, (std::vector<std::string>{"user"}));
  // The single row comes from the log-in; sign-up records no refresh token.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "1");
}

TEST_F(UsersServiceTest, SignUpWithoutAnAddressOrAgentRecordsEmptyTexts) {
  ASSERT_THAT(service_->AddUser(Guard(), "", "nobody@example.com", true, true, "", ""), IsOk());
  // In PostgreSQL's row output an empty string is printed as "" and a NULL as nothing, so this
  // tells stored empty texts from missing values. After a deletion the same columns read
  // (,terms,1.0,,).
  EXPECT_EQ(Snapshot("(SELECT agreement_type, ip, user_agent FROM user_agreements ORDER BY id)", "1"),
            "(terms,\"\",\"\")\n(privacy,\"\",\"\")");
  ASSERT_EQ(NewLetters().size(), 1u);
  EXPECT_TRUE(Rstrip(NewLetters()[0]["text"]).starts_with("Привет!\n"));
}

TEST_F(UsersServiceTest, SignUpRefusalsStoreNothingAndSendNothing) {
  // Takes the name and the address that the last two cases collide with.
  ASSERT_FALSE(SignUp("taken", "taken@example.com").empty());
  const std::size_t letters = sink_->Letters().size();
  const std::string before = Snapshot("users", "id") + Snapshot("user_agreements", "id");
  struct Case {
    std::string name;
    bool terms, privacy;
    std::string username, email, want;
  };
  const std::string terms = "Необходимо принять Пользовательское соглашение и Политику конфиденциальности";
  const std::string bad = "Некорректный email";
  // Rows with two faults pin the order of the checks: a missing acceptance is reported before an
  // empty or malformed e-mail. The last two rows break one uniqueness rule each, yet get the same
  // answer.
  const std::vector<Case> cases = {
      {"privacy not accepted, even without an e-mail", true, false, "a", "", terms},
      {"terms not accepted", false, true, "a", "a@example.com", terms},
      {"nothing accepted", false, false, "a", "not an address", terms},
      {"no e-mail", true, true, "a", "", "Email не указан"},
      {"only white space", true, true, "a", " \t ", "Email не указан"},
      {"display name and angle brackets", true, true, "a", "Alice <alice@example.com>", bad},
      {"angle brackets alone", true, true, "a", "<alice@example.com>", bad},
      {"no at sign", true, true, "a", "alice.example.com", bad},
      {"two addresses", true, true, "a", "a@example.com, b@example.com", bad},
      {"header injection", true, true, "a", "a@example.com\r\nBcc: eve@example.com", bad},
      {"e-mail taken, in other capitals", true, true, "new name", " TAKEN@example.com",
       "Username или email уже используется"},
      {"username taken", true, true, "taken", "fresh@example.com", "Username или email уже используется"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(service_->AddUser(Guard(), c.username, c.email, c.terms, c.privacy, "1.2.3.4", "ua")), c.want)
        << c.name;
  }
  // Checked once after the loop, so a case that stored a row shows up here without its name.
  EXPECT_EQ(Snapshot("users", "id") + Snapshot("user_agreements", "id"), before);
  EXPECT_EQ(sink_->Letters().size(), letters);
}

TEST_F(UsersServiceTest, FailedLetterLeavesNoAccountAndTheSameEmailSignsUpAgain) {
  auto dead = SenderTo("127.0.0.1", test::ClosedLoopbackPort(), sink_->Password());
  auto wrong_login = SenderTo("localhost", sink_->Port(), "not-the-password");
  struct Case {
    std::string name;
    const email_sender::IEmailSender* mail;
    std::string email;
    std::string want_prefix;
  };
  // One case for each stage of sending: connecting, logging in and naming the recipient. The
  // prefix shows that the letter failed at the intended stage and not earlier.
  const std::vector<Case> cases = {
      {"recipient refused", mail_.get(), kRefused, "email send: email: smtp rcpt to: "},
      {"nothing listening", dead.get(), "late@example.com", "email send: email: smtp dial 127.0.0.1:"},
      {"log-in refused", wrong_login.get(), "late2@example.com", "email send: email: smtp auth: "},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    auto failing = Service(*c.mail);
    Result<void> r = failing->AddUser(Guard(), c.name, c.email, true, true, "192.0.2.9", "agent");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
    // Nobody else has signed up in this database, so a zero count means that the account just
    // created was removed again.
    EXPECT_EQ(Users(), "0") << c.name;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a compensation that worked logs nothing";
  // The acceptance rows outlive the account, anonymised, as after a deletion.
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements"), "6");
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements WHERE user_id IS NULL AND ip IS NULL AND user_agent IS NULL "
                "AND version = '1.0'"),
            "6");
  EXPECT_TRUE(NewLetters().empty());

  // Nothing is left in the way: the same name and e-mail sign up, and the letter's password works.
  const std::string password = SignUp("nothing listening", "late@example.com");
  ASSERT_FALSE(password.empty());
  EXPECT_THAT(service_->Login(Guard(), "late@example.com", password), IsOk());
}

TEST_F(UsersServiceTest, CompensationRunsToItsEndWhenTheCallerHasGone) {
  test::SilentListener peer;  // the letter hangs in the TLS handshake until the caller gives up
  // The 20 s timeout is far longer than the 300 ms before the cancel, so it is the cancel that
  // ends the wait.
  auto hanging = SenderTo("127.0.0.1", peer.Port(), sink_->Password(), 20s);
  auto service = Service(*hanging);
  std::shared_ptr<CancelSource> cancel;
  Context request = Context().WithCancel(&cancel);
  std::thread leave([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->Cancel();
  });
  Result<void> r = service->AddUser(request, "gone", "gone@example.com", true, true, "192.0.2.1", "agent");
  // Joined before the first fatal assertion: returning from the test with a joinable thread would
  // call std::terminate.
  leave.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("email send: email: ")) << r.error().Text();
  EXPECT_EQ(Users(), "0") << "the undo ran under the cancelled request";
  // Two acceptances, detached from the deleted account: the compensation finished the anonymising
  // as well as the delete.
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements WHERE user_id IS NULL"), "2");
}

TEST_F(UsersServiceTest, FailedCompensationIsLoggedWithBothErrorsAndKeepsTheAccount) {
  // Lets the sign-up insert its rows but makes the delete that should undo them fail.
  Refuse("DELETE", "users");
  // Kept in a variable because the expected error text below contains the port.
  const int port = test::ClosedLoopbackPort();
  auto dead = SenderTo("127.0.0.1", port, sink_->Password());
  testing::internal::CaptureStderr();
  Result<void> r = Service(*dead)->AddUser(Guard(), "stuck", "stuck@example.com", true, true, "192.0.2.2", "agent");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // Cuts the 12 characters of "email send: ", since the log line holds the sender's error without
  // that prefix.
  const std::string send_error = r.error().Text().substr(std::string("email send: ").size());
  EXPECT_TRUE(send_error.starts_with("email: smtp dial 127.0.0.1:" + std::to_string(port))) << send_error;
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d email: отправка не удалась \()" +
                                       std::regex_replace(send_error, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                       R"(\) и компенсация не выполнена: .*refuse_users_DELETE.*\n)")))
      << log;
  // The account stays, with a password nobody received; neither it nor its hash is in the log.
  EXPECT_EQ(Users(), "1");
  const std::string hash = Sql("SELECT password_hash FROM users");
  EXPECT_EQ(log.find(hash), std::string::npos);
  EXPECT_EQ(log.find("$2"), std::string::npos);
}

// ------------------------------------------------------------------------------------- log-in

TEST_F(UsersServiceTest, LogInCases) {
  const std::string password = SignUp("bob", "bob@example.com");
  ASSERT_FALSE(password.empty());
  SignUp("broken", "broken@example.com");
  // Damages the stored value directly, so the log-in has to deal with a hash that bcrypt cannot
  // parse.
  Sql("UPDATE users SET password_hash = 'not a bcrypt hash' WHERE email = 'broken@example.com'");
  const std::string idle_password = SignUp("idle", "idle@example.com");
  Sql("UPDATE users SET is_active = false WHERE email = 'idle@example.com'");
  struct Case {
    std::string name, email, password, want;
  };
  // The wrong password keeps the first 11 characters and swaps the last for "a", or for "b" if it
  // already was "a", so it differs in exactly one place. An unreadable hash must give the same
  // answer as a wrong password.
  const std::vector<Case> cases = {
      {"right", "bob@example.com", password, "ok"},
      {"other capitals and spaces", "  BoB@Example.Com ", password, "ok"},
      {"unknown e-mail", "carol@example.com", password, "Пользователь не найден"},
      {"wrong password", "bob@example.com", password.substr(0, 11) + (password[11] == 'a' ? "b" : "a"),
       "Не верен email или пароль"},
      {"password in other capitals", "bob@example.com", SwapCase(password), "Не верен email или пароль"},
      {"empty password", "bob@example.com", "", "Не верен email или пароль"},
      {"unusable stored hash", "broken@example.com", password, "Не верен email или пароль"},
      {"the e-mail is not checked, only looked up", "Bob <bob@example.com>", password, "Пользователь не найден"},
      {"an inactive account: the flag is not consulted", "idle@example.com", idle_password, "ok"},
  };
  for (const Case& c : cases) {
    Result<TokenPair> r = service_->Login(Guard(), c.email, c.password);
    EXPECT_EQ(Outcome(r), c.want) << c.name;
  }
  // Only the three successful log-ins recorded a refresh token.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "3");
}

TEST_F(UsersServiceTest, HashesMadeByPythonsBcryptLogIn) {
  ASSERT_FALSE(SignUp("py", "py@example.com").empty());
  for (const std::string prefix : {"2a", "2b"}) {
    // The prefix is part of the password, so the second round cannot pass with the hash left by
    // the first.
    const std::string password = "Py" + prefix + "Secret42";
    const std::string hash = PythonHash(password, prefix);
    // Also stops the test when Python gave no output, before an empty hash is written to the
    // account.
    ASSERT_TRUE(hash.starts_with("$" + prefix + "$10$")) << hash;
    Sql("UPDATE users SET password_hash = '" + hash + "' WHERE email = 'py@example.com'");
    EXPECT_EQ(Outcome(service_->Login(Guard(), "py@example.com", password)), "ok") << prefix;
    // Shows that the hash is really compared: an ok above would mean little if a longer password
    // were accepted too.
    EXPECT_EQ(Outcome(service_->Login(Guard(), "py@example.com", password + "!")), "Не верен email или пароль")
        << prefix;
  }
}

// ------------------------------------------------------------------------------------ refresh

TEST_F(UsersServiceTest, RefreshRotatesAndEachTokenWorksOnce) {
  const std::string password = SignUp("rita", "rita@example.com");
  Result<TokenPair> first = service_->Login(Guard(), "rita@example.com", password);
  ASSERT_TRUE(first);
  Result<TokenPair> second = service_->Refresh(Guard(), first->RefreshToken);
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(second->RefreshToken, first->RefreshToken);
  // Rotation replaces the row and does not add one; the count stays at 1 however often the token
  // is refreshed.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "1") << "the spent row went, the new one came";

  ProcessorJWT stranger("another-secret");
  // Made for the same user id, so the signing secret is what sets this token apart.
  Result<std::string> foreign = stranger.GenerateRefreshToken(IdOf("rita@example.com"));
  ASSERT_TRUE(foreign);
  struct Case {
    std::string name, token;
  };
  // All five get the same answer, so a caller cannot tell a spent token from a forged or malformed
  // one.
  const std::vector<Case> refused = {
      {"the same refresh token again", first->RefreshToken},
      {"an access token", second->AccessToken},
      {"a refresh token under another secret", *foreign},
      {"garbage", "not.a.token"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Outcome(service_->Refresh(Guard(), c.token)), "Пользователь не найден") << c.name;
  }
  // The refusals spent nothing: the new refresh token still works, once.
  EXPECT_EQ(Outcome(service_->Refresh(Guard(), second->RefreshToken)), "ok");
  // The refresh just above spent this token, so the second use falls under the same rule as the
  // first case of the table.
  EXPECT_EQ(Outcome(service_->Refresh(Guard(), second->RefreshToken)), "Пользователь не найден");
}

TEST_F(UsersServiceTest, TwentyConcurrentRefreshesWithOneTokenOneWins) {
  const std::string password = SignUp("race", "race@example.com");
  Result<TokenPair> pair = service_->Login(Guard(), "race@example.com", password);
  ASSERT_TRUE(pair);
  // Sized before the threads start and not resized afterwards, so each thread writes to an element
  // of its own without a lock.
  std::vector<std::string> outcomes(20);
  std::vector<std::thread> threads;
  // Holds the threads back until all 20 exist; otherwise the first could finish before the last
  // had started and there would be no race.
  std::atomic<bool> go{false};
  for (std::string& o : outcomes) {
    // Capturing o by reference reaches the vector element it is bound to, so it stays valid after
    // the loop has moved on.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      o = Outcome(service_->Refresh(Guard(), pair->RefreshToken));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // One winner and 19 refusals add up to 20, so a thread that met some other error, such as a
  // database conflict, would make one of the two counts wrong.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Пользователь не найден"), 19);
  // The old row is spent and the winner's new one remains; the losers left nothing.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "1");
}

TEST_F(UsersServiceTest, RoleChangeReachesTheTokenAtTheNextRefreshAndTheInterface) {
  const std::string password = SignUp("ann", "ann@example.com");
  const std::int64_t id = IdOf("ann@example.com");
  Result<TokenPair> pair = service_->Login(Guard(), "ann@example.com", password);
  ASSERT_TRUE(pair);
  const ui_service::UiService ui;
  auto roles_of = [&](const std::string& token) {
    Result<JWTClaims> c = processor_.GetClaims(token);
    return c && c->Roles ? *c->Roles : std::vector<std::string>{"<none>"};
  };
  // Permissions are compared as a set, since their order is no part of this check, whereas the
  // role lists are compared in stored order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  ASSERT_THAT(service_->AddUserRole(Guard(), id, "author"), IsOk());
  ASSERT_THAT(service_->AddUserRole(Guard(), id, "author"), IsOk());  // present already: no change
  EXPECT_EQ(roles_of(pair->AccessToken), (std::vector<std::string>{"user"})) << "an issued token keeps its roles";
  Result<TokenPair> after = service_->Refresh(Guard(), pair->RefreshToken);
  ASSERT_TRUE(after);
  // A single "author" although it was added twice, placed behind the role given at sign-up.
  EXPECT_EQ(roles_of(after->AccessToken), (std::vector<std::string>{"user", "author"}));
  EXPECT_EQ(sorted(ui.GetPermissions(roles_of(after->AccessToken))),
            sorted({"games_page", "catalog_page", "scenarios_page", "scenario_editor_page"}));

  // Two changes before a single refresh. The new token must show both: "user" gone and "admin"
  // appended, which leaves author, admin.
  ASSERT_THAT(service_->DeleteUserRole(Guard(), id, "user"), IsOk());
  ASSERT_THAT(service_->AddUserRole(Guard(), id, "admin"), IsOk());
  after = service_->Refresh(Guard(), after->RefreshToken);
  ASSERT_TRUE(after);
  EXPECT_EQ(roles_of(after->AccessToken), (std::vector<std::string>{"author", "admin"}));
  EXPECT_EQ(ui.GetPermissions(roles_of(after->AccessToken)).size(), 6u);
}

TEST_F(UsersServiceTest, RoleNamesAreCheckedExactly) {
  SignUp("roles", "roles@example.com");
  const std::int64_t id = IdOf("roles@example.com");
  struct Case {
    std::string role, want;
  };
  // Names must match to the letter: capitals, a leading space and another spelling are refused,
  // and the answer repeats the name as it was given. That is why the empty name leaves two spaces
  // in the message.
  const std::vector<Case> cases = {
      {"admin", "ok"},
      {"author", "ok"},
      {"organizer", "ok"},
      {"user", "ok"},
      {"Admin", "role Admin not support"},
      {"", "role  not support"},
      {" user", "role  user not support"},
      {"moderator", "role moderator not support"},
      {"organiser", "role organiser not support"},
  };
  for (const Case& c : cases) {
    Result<void> add = service_->AddUserRole(Guard(), id, c.role);
    EXPECT_EQ(Outcome(add), c.want) << "add " << c.role;
    // Besides the text, a refusal must carry the error value that callers can compare with.
    if (!add) {
      EXPECT_THAT(add, FailsWith(ErrRoleNotSupported));
    }
    EXPECT_EQ(Outcome(service_->DeleteUserRole(Guard(), id, c.role)), c.want) << "delete " << c.role;
  }
  // Each of the four accepted roles was added and then deleted, "user" from the sign-up among
  // them, so an empty list remains.
  EXPECT_EQ(Sql("SELECT roles::text FROM users WHERE id = " + std::to_string(id)), "[]");
  // An unknown account is no error and changes nothing.
  const std::string before = Snapshot("users", "id");
  // The database is fresh and holds one account, so an id 1000 higher belongs to nobody.
  EXPECT_EQ(Outcome(service_->AddUserRole(Guard(), id + 1000, "author")), "ok");
  EXPECT_EQ(Outcome(service_->DeleteUserRole(Guard(), id + 1000, "user")), "ok");
  EXPECT_EQ(Snapshot("users", "id"), before);
}

// ----------------------------------------------------------------------------- password reset

TEST_F(UsersServiceTest, PasswordResetMailsANewPasswordThatReplacesTheOld) {
  const std::string old_password = SignUp("Рита", "reset@example.com");
  Result<TokenPair> pair = service_->Login(Guard(), "reset@example.com", old_password);
  ASSERT_TRUE(pair);
  const std::size_t before = sink_->Letters().size();
  // Asks with spaces and capitals; the letter below must still go to the stored form of the
  // address.
  ASSERT_THAT(service_->RefreshPassword(Guard(), "  RESET@example.com"), IsOk());
  std::vector<json> letters = sink_->Letters();
  ASSERT_EQ(letters.size(), before + 1);
  const json& letter = letters.back();
  const std::string password = PasswordIn(letter);
  ASSERT_EQ(password.size(), 12u);
  EXPECT_NE(password, old_password);
  EXPECT_EQ(letter["subject"], "Новый пароль для «Quillmoor»");
  EXPECT_EQ(letter["envelope"]["rcptTo"][0]["address"], "reset@example.com");
  // Both sides are stripped, so this check does not mind a line break at the end of the template.
  EXPECT_EQ(Rstrip(letter["text"]), Rstrip(resetPlain("Рита", "reset@example.com", password, kBaseURL)));
  EXPECT_EQ(Rstrip(letter["html"]), Rstrip(resetHTML("Рита", "reset@example.com", password, kBaseURL)));

  EXPECT_EQ(Outcome(service_->Login(Guard(), "reset@example.com", old_password)), "Не верен email или пароль");
  EXPECT_EQ(Outcome(service_->Login(Guard(), "reset@example.com", password)), "ok");
  // Logging in proves that the service accepts its own hash; Python's bcrypt confirms it
  // independently.
  EXPECT_TRUE(PythonChecks(password, Sql("SELECT password_hash FROM users WHERE email = 'reset@example.com'")));
  // A reset leaves the refresh tokens alone.
  EXPECT_EQ(Outcome(service_->Refresh(Guard(), pair->RefreshToken)), "ok");
}

TEST_F(UsersServiceTest, PasswordResetTellsNothingAboutUnknownEmails) {
  SignUp("known", "known@example.com");
  // Compared at the end, so a reset that changed a hash would be noticed even if it sent no
  // letter.
  const std::string hashes = Snapshot("(SELECT email, password_hash FROM users)", "1");
  const std::size_t letters = sink_->Letters().size();
  struct Case {
    std::string name, email, want;
  };
  // An unknown address gets the same "ok" as a known one, so the answer does not reveal who has an
  // account. Malformed and empty addresses may be refused openly, since that depends on the input
  // alone.
  const std::vector<Case> cases = {
      {"unknown e-mail: the answer of a known one", "stranger@example.com", "ok"},
      {"unknown, odd capitals", " Stranger@EXAMPLE.com ", "ok"},
      {"malformed", "Known <known@example.com>", "Некорректный email"},
      {"not an address", "known", "Некорректный email"},
      {"empty", "  ", "Email не указан"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(service_->RefreshPassword(Guard(), c.email)), c.want) << c.name;
  EXPECT_EQ(sink_->Letters().size(), letters) << "no letter for any of them";
  EXPECT_EQ(Snapshot("(SELECT email, password_hash FROM users)", "1"), hashes);
}

TEST_F(UsersServiceTest, PasswordResetWhoseLetterFailsKeepsTheOldPassword) {
  const std::string password = SignUp("keep", "keep@example.com");
  auto dead = SenderTo("127.0.0.1", test::ClosedLoopbackPort(), sink_->Password());
  Result<void> r = Service(*dead)->RefreshPassword(Guard(), "keep@example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("email send: email: smtp dial ")) << r.error().Text();
  // The old password still works because a reset stores the new hash only after the letter has
  // gone out; here it did not.
  EXPECT_EQ(Outcome(service_->Login(Guard(), "keep@example.com", password)), "ok");
}

// ----------------------------------------------------------------------- deletion and reading

TEST_F(UsersServiceTest, DeletionNeedsThePasswordAndAnonymisesTheAcceptances) {
  const std::string password = SignUp("del", "del@example.com", "203.0.113.77", "DeleteMe/1.0");
  SignUp("other", "other@example.com");
  const std::int64_t id = IdOf("del@example.com");
  ASSERT_THAT(service_->Login(Guard(), "del@example.com", password), IsOk());
  // The refresh tokens are part of the snapshot, so a refused deletion that had already ended the
  // user's sessions would be caught.
  const std::string before = Snapshot("users", "id") + Snapshot("user_agreements", "id") +
                             Snapshot("(SELECT user_id, jti FROM refresh_tokens)", "1");
  struct Case {
    std::string name, password;
  };
  for (const Case& c : std::vector<Case>{{"wrong", password + "x"},
                                         {"none (no X-Password header)", ""},
                                         {"other capitals", SwapCase(password)},
                                         {"with a space", " " + password}}) {
    EXPECT_EQ(Outcome(service_->DeleteAccount(Guard(), id, c.password)), "Неверный пароль") << c.name;
  }
  EXPECT_EQ(Snapshot("users", "id") + Snapshot("user_agreements", "id") +
                Snapshot("(SELECT user_id, jti FROM refresh_tokens)", "1"),
            before)
      << "a refused deletion changes nothing";

  ASSERT_EQ(Outcome(service_->DeleteAccount(Guard(), id, password)), "ok");
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE id = " + std::to_string(id)), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens WHERE user_id = " + std::to_string(id)), "0");
  // Only the kind and version of each acceptance survive. The empty places in the expected rows
  // are NULLs: user, address and agent.
  EXPECT_EQ(Snapshot("(SELECT user_id, agreement_type, version, ip, user_agent FROM user_agreements "
                     "WHERE user_id IS NULL ORDER BY id)",
                     "1"),
            "(,terms,1.0,,)\n(,privacy,1.0,,)");
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements WHERE user_id IS NOT NULL"), "2") << "the other account's";
  // With the right password but no account left, the answer changes from a wrong password to an
  // unknown user.
  EXPECT_EQ(Outcome(service_->DeleteAccount(Guard(), id, password)), "Пользователь не найден");
  EXPECT_EQ(Outcome(service_->Login(Guard(), "del@example.com", password)), "Пользователь не найден");
  EXPECT_EQ(Outcome(service_->GetUserByID(Guard(), id)), "Пользователь не найден");
}

TEST_F(UsersServiceTest, RefreshOfADeletedAccountIsRefused) {
  const std::string password = SignUp("gone", "gone2@example.com");
  Result<TokenPair> pair = service_->Login(Guard(), "gone2@example.com", password);
  ASSERT_TRUE(pair);
  ASSERT_THAT(service_->DeleteAccount(Guard(), IdOf("gone2@example.com"), password), IsOk());
  // The token itself is still signed correctly; it is refused because the deletion took the stored
  // state behind it.
  EXPECT_EQ(Outcome(service_->Refresh(Guard(), pair->RefreshToken)), "Пользователь не найден");
}

TEST_F(UsersServiceTest, GetMeAndTheUserList) {
  // Two seconds of slack on either side keep the check from failing on rounding or a small
  // difference between clocks.
  const auto start = std::chrono::system_clock::now() - 2s;
  SignUp("first", "first@example.com");
  SignUp("second", "second@example.com");
  const auto end = std::chrono::system_clock::now() + 2s;
  Result<repos::User> me = service_->GetUserByID(Guard(), IdOf("first@example.com"));
  ASSERT_THAT(me, IsOk());
  EXPECT_EQ(me->Username, "first");
  EXPECT_EQ(me->Email, "first@example.com");
  EXPECT_EQ(me->Roles, (std::vector<std::string>{"user"}));
  EXPECT_TRUE(me->IsActive);
  EXPECT_GT(me->CreatedAt, start) << "createdAt is the time of sign-up";
  EXPECT_LT(me->CreatedAt, end);
  EXPECT_EQ(Outcome(service_->GetUserByID(Guard(), me->ID + 1000)), "Пользователь не найден");

  Result<std::vector<repos::User>> all = service_->GetUsers(Guard());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Email, "second@example.com") << "newest first";
  EXPECT_EQ((*all)[1].Email, "first@example.com");
  // The list is checked to come back with the hash left blank.
  for (const repos::User& u : *all) EXPECT_EQ(u.PasswordHash, "");
}

TEST_F(UsersServiceTest, NoPasswordOrHashReachesTheLog) {
  // Capturing starts before sign-up, so the whole run is covered: sign-up, a good and a bad
  // log-in, and a reset. The log must be empty, which is stricter than searching it for the
  // password.
  testing::internal::CaptureStderr();
  const std::string password = SignUp("quiet", "quiet@example.com");
  ASSERT_THAT(service_->Login(Guard(), "quiet@example.com", password), IsOk());
  EXPECT_FALSE(service_->Login(Guard(), "quiet@example.com", "wrong"));
  ASSERT_THAT(service_->RefreshPassword(Guard(), "quiet@example.com"), IsOk());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------- what survives a failed step

// The same, for the failures of a step, provoked in the real database.
class UsersServiceFailureTest : public UsersServiceTest {};

TEST_F(UsersServiceFailureTest, LogInWhoseTokenCannotBeRecordedReturnsNoTokens) {
  const std::string password = SignUp("lg", "lg@example.com");
  Refuse("INSERT", "refresh_tokens");
  Result<TokenPair> r = service_->Login(Guard(), "lg@example.com", password);
  ASSERT_FALSE(r);
  // The trigger's name in the error proves that the log-in failed at the provoked step and not for
  // another reason.
  EXPECT_NE(r.error().Text().find("refuse_refresh_tokens_INSERT"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "0");
}

TEST_F(UsersServiceFailureTest, RefreshThatFailsAfterTheSpendLeavesTheOldTokenSpent) {
  const std::string password = SignUp("rf", "rf@example.com");
  Result<TokenPair> pair = service_->Login(Guard(), "rf@example.com", password);
  ASSERT_TRUE(pair);
  // Refused only after the log-in has stored its token. The refresh can still delete that row, and
  // then fails when it inserts the new one.
  Refuse("INSERT", "refresh_tokens");
  Result<TokenPair> r = service_->Refresh(Guard(), pair->RefreshToken);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refuse_refresh_tokens_INSERT"), std::string::npos) << r.error().Text();
  // Inserts work again from here, so the refusal below can only come from the token being spent.
  Allow("INSERT", "refresh_tokens");
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "0");
  EXPECT_EQ(Outcome(service_->Refresh(Guard(), pair->RefreshToken)), "Пользователь не найден");
}

TEST_F(UsersServiceFailureTest, ResetWhoseHashCannotBeStoredKeepsTheOldPassword) {
  const std::string password = SignUp("rs", "rs@example.com");
  // Looking up the account still works, so the reset gets as far as storing the new hash.
  Refuse("UPDATE", "users");
  const std::size_t before = sink_->Letters().size();
  Result<void> r = service_->RefreshPassword(Guard(), "rs@example.com");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refuse_users_UPDATE"), std::string::npos) << r.error().Text();
  // The letter goes out before the hash is stored, so here the user holds a mailed password that
  // does not work, while the old one still does.
  EXPECT_EQ(sink_->Letters().size(), before + 1) << "the letter had gone out";
  // Updates on users are still refused at this point, so this also shows that logging in does not
  // update the account's row.
  EXPECT_EQ(Outcome(service_->Login(Guard(), "rs@example.com", password)), "ok");
}

TEST_F(UsersServiceFailureTest, DeletionIsAllOrNothing) {
  const std::string password = SignUp("dn", "dn@example.com");
  ASSERT_THAT(service_->Login(Guard(), "dn@example.com", password), IsOk());
  Refuse("DELETE", "users");
  const std::string before = Snapshot("users", "id") + Snapshot("user_agreements", "id") +
                             Snapshot("(SELECT user_id, jti FROM refresh_tokens)", "1");
  Result<void> r = service_->DeleteAccount(Guard(), IdOf("dn@example.com"), password);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refuse_users_DELETE"), std::string::npos) << r.error().Text();
  // The acceptances must still carry their user, address and agent, and the refresh token must
  // still be there: whatever had been done before the refused delete was rolled back.
  EXPECT_EQ(Snapshot("users", "id") + Snapshot("user_agreements", "id") +
                Snapshot("(SELECT user_id, jti FROM refresh_tokens)", "1"),
            before);
}

TEST_F(UsersServiceFailureTest, TokensThatCannotBeIssuedGiveNoAccess) {
  const std::string password = SignUp("tk", "tk@example.com");
  ProcessorJWT off("");  // an empty secret issues nothing
  // Differs from service_ in the token processor alone, so the password check passes and the
  // failure comes from issuing.
  UsersService service(*users_repo_, generator_, *mail_, off, *tokens_repo_, std::string(kBaseURL), *hasher_);
  EXPECT_EQ(Outcome(service.Login(Guard(), "tk@example.com", password)), "Не получилось получить доступ");
  // No refresh token is recorded when the pair cannot be issued.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "0");
}

// A random source that has failed: the one fault here no real peer produces on demand.
class BrokenRandom final : public password_generator::IRandomSource {
 public:
  // Fails without writing to the buffer, so a caller that ignored the result would work with bytes
  // nobody had filled.
  Result<void> Fill(std::span<unsigned char>) override { return Fail("getrandom: out of entropy"); }
};

TEST_F(UsersServiceFailureTest, APasswordThatCannotBeGeneratedStopsSignUpAndReset) {
  SignUp("pw", "pw@example.com");
  // The length is the usual 12, so the random source is the one thing that differs from the
  // fixture's generator.
  password_generator::PasswordGenerator broken(12, std::make_shared<BrokenRandom>());
  UsersService service(*users_repo_, broken, *mail_, processor_, *tokens_repo_, std::string(kBaseURL), *hasher_);
  const std::string before = Snapshot("users", "id") + Snapshot("user_agreements", "id");
  const std::size_t letters = sink_->Letters().size();
  // The input is valid and the name is free, so the call gets as far as generating the password.
  // The source's error must come back unchanged.
  EXPECT_EQ(Outcome(service.AddUser(Guard(), "new", "new@example.com", true, true, "", "")),
            "getrandom: out of entropy");
  EXPECT_EQ(Outcome(service.RefreshPassword(Guard(), "pw@example.com")), "getrandom: out of entropy");
  // Generating comes before storing and sending, so a failure there has nothing to undo: no
  // account, no acceptance, no changed hash and, below, no letter.
  EXPECT_EQ(Snapshot("users", "id") + Snapshot("user_agreements", "id"), before);
  EXPECT_EQ(sink_->Letters().size(), letters);
}

}  // namespace
}  // namespace quillmoor::users_service
