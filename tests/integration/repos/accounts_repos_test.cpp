// The account stores against the real schema: sign-up and its refusals, reads, roles,
// deletion with anonymised agreements, and refresh tokens including concurrent spends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "tests/integration/repos/repos_fixture.h"

namespace quillmoor::repos::test {
namespace {

// Bounds wide enough for every list of these tests.
constexpr ListBounds kWide{.Rows = 1000, .DescriptionChars = 1000};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two records, so one sign-up has to write several rows. The row counts further down follow from
// this size: one account gives 2 rows, two accounts give 4.
const std::vector<Agreement> kAgreements = {
    {"terms", "1.0", "203.0.113.7", "Mozilla/5.0 (X11)"},
    {"privacy", "1.0", "203.0.113.7", "Mozilla/5.0 (X11)"},
};

// Tests go through SignUp with short argument lists and look at the tables directly with Sql, so
// that what the store reports and what it wrote are checked separately.
class UsersRepoTest : public RepoTest {
 protected:
  // Gives each account the same password hash, which later tests compare against as a literal. The
  // result is returned unchecked because several tests expect a refusal.
  Result<std::int64_t> SignUp(std::string username, std::string email, std::vector<std::string> roles = {"user"},
                              const std::vector<Agreement>& agreements = kAgreements) {
    return users().AddUserWithAgreements(Guard(), username, email, "$2a$10$hash", roles, agreements);
  }
  // Built on first use and kept for the rest of the test. GoogleTest makes a new fixture object
  // for each test, so no store is carried over to the next one.
  UsersRepo& users() {
    if (!users_) users_ = std::make_unique<UsersRepo>(pool());
    return *users_;
  }
  std::string Agreements() { return Snapshot("user_agreements", "id"); }

 private:
  std::unique_ptr<UsersRepo> users_;
};

TEST_F(UsersRepoTest, SignUpStoresTheAccountAndOneAgreementRowPerRecord) {
  // Texts that JSON and SQL would otherwise take for something else.
  const std::vector<std::string> roles = {"user", "a\"b\\c", "роль\n"};
  // The apostrophe in the name and the quote, backslash and newline in the roles must survive
  // storing and reading unchanged.
  Result<std::int64_t> id = SignUp("Имя O'Neil", "neil@example.org", roles);
  ASSERT_THAT(id, IsOk());

  // Both lookups pass through the same checks, so a column that only one of them fills wrongly is
  // noticed.
  for (const auto& got : {users().GetUserByID(Guard(), *id), users().GetUserByEmail(Guard(), "neil@example.org")}) {
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->ID, *id);
    EXPECT_EQ(got->Username, "Имя O'Neil");
    EXPECT_EQ(got->Email, "neil@example.org");
    EXPECT_EQ(got->PasswordHash, "$2a$10$hash");
    EXPECT_EQ(got->Roles, roles);
    EXPECT_TRUE(got->IsActive);
    // Epoch seconds times 1000000 gives microseconds, so this comparison needs CreatedAt to count
    // in microseconds too. The query has no WHERE because this test stores a single account.
    EXPECT_EQ(got->CreatedAt.time_since_epoch().count(),
              std::stoll(Sql("SELECT (extract(epoch FROM created_at) * 1000000)::bigint FROM users")));
  }
  // concat_ws leaves out NULL arguments, so a column that was not stored would shorten the line
  // and fail the comparison. Ordering by id also pins that terms was inserted before privacy, as
  // in the list passed in.
  EXPECT_EQ(Sql("SELECT string_agg(concat_ws('|', user_id, agreement_type, version, ip, user_agent,"
                " accepted_at IS NOT NULL), ';' ORDER BY id) FROM user_agreements"),
            std::to_string(*id) + "|terms|1.0|203.0.113.7|Mozilla/5.0 (X11)|t;" + std::to_string(*id) +
                "|privacy|1.0|203.0.113.7|Mozilla/5.0 (X11)|t");
}

TEST_F(UsersRepoTest, ATakenUsernameOrEmailIsRefusedAndLeavesNoAgreementRows) {
  struct Case {
    std::string name;
    std::string first_user, first_email, second_user, second_email;
    // True when the second sign-up must succeed as a separate account, false when it must be
    // refused.
    bool accepted;
  };
  const Case cases[] = {
      {"same username, new e-mail", "ann", "ann@x.org", "ann", "other@x.org", false},
      {"same e-mail, new username", "ann", "ann@x.org", "bob", "ann@x.org", false},
      {"both the same", "ann", "ann@x.org", "ann", "ann@x.org", false},
      {"two empty usernames", "", "a@x.org", "", "b@x.org", false},
      // Comparisons are exact; the service lower-cases e-mails before they get here.
      {"e-mail differing in case", "ann", "ann@x.org", "bob", "Ann@x.org", true},
      {"username differing in case", "ann", "ann@x.org", "Ann", "b@x.org", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same names and e-mails, so each must start from empty tables. CASCADE
    // extends the truncation to tables with foreign keys to these two.
    Sql("TRUNCATE users, user_agreements CASCADE");
    ASSERT_TRUE(SignUp(c.first_user, c.first_email));
    // Taken after the first sign-up, so it already holds that account's rows and the refused
    // second one must leave exactly this text.
    const std::string agreements_before = Agreements();
    Result<std::int64_t> second = SignUp(c.second_user, c.second_email);
    if (c.accepted) {
      EXPECT_THAT(second, IsOk());
      // Two accounts with two agreements each.
      EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements"), "4");
      continue;
    }
    ASSERT_FALSE(second);
    // One text serves both conflicts, so the answer does not tell whether the username or the
    // e-mail was taken.
    EXPECT_EQ(second.error().Text(), "Username или email уже используется");
    EXPECT_THAT(second, FailsWith(ErrUserExists));
    // The refused account itself must be absent as well, not just its agreements.
    EXPECT_EQ(Sql("SELECT count(*) FROM users"), "1");
    EXPECT_EQ(Agreements(), agreements_before);
  }
}

TEST_F(UsersRepoTest, NoAgreementRecordsIsRefusedBeforeTheDatabase) {
  // An expired context shows that the database is not even asked.
  Result<std::int64_t> r =
      users().AddUserWithAgreements(Context().WithTimeout(-1s), "ann", "ann@x.org", "h", {"user"}, {});
  ASSERT_FALSE(r);
  // A check made after the first query would surface the expired context's error instead of this
  // one.
  EXPECT_EQ(r.error().Text(), "Не переданы записи об акцепте соглашений");
  EXPECT_THAT(r, FailsWith(ErrNoAgreements));
  EXPECT_EQ(Sql("SELECT count(*) FROM users"), "0");
}

TEST_F(UsersRepoTest, AFailingAgreementInsertKeepsNothing) {
  // A NUL byte cannot be sent: the second agreement fails after the account row was written.
  std::vector<Agreement> bad = kAgreements;
  // The explicit length is needed: built from the bare literal, the string would end at the NUL
  // and hold just "a", which is valid text.
  bad[1].UserAgent = std::string("a\0b", 3);
  Result<std::int64_t> r = SignUp("ann", "ann@x.org", {"user"}, bad);
  ASSERT_FALSE(r);
  // The number is the position of the user agent among the insert's parameters, so reordering them
  // changes this text.
  EXPECT_EQ(r.error().Text(), "parameter $5: text contains a NUL byte");
  // Zero rows in both tables show that the account and the first, valid agreement were undone
  // together with the second.
  EXPECT_EQ(Sql("SELECT count(*) FROM users"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements"), "0");
  EXPECT_TRUE(SignUp("ann", "ann@x.org")) << "the name and e-mail are still free";
}

TEST_F(UsersRepoTest, TwentyConcurrentSignUpsWithOneEmailCreateOneAccount) {
  constexpr int kRacers = 20;
  // One connection for each racer. With fewer, some calls would wait for a connection and run
  // after the others instead of competing with them.
  auto wide = NewPool("pool_max_conns=20");
  ASSERT_TRUE(wide);
  UsersRepo repo(*wide);
  // Each racer counts the latch down and waits for the rest, so the sign-ups begin close together
  // rather than in the order the threads were created.
  std::latch start(kRacers);
  // Prefilled with a failure, so a slot that no racer wrote would fail the text check below. Each
  // racer writes its own element, which is why no mutex is needed.
  std::vector<Result<std::int64_t>> results(kRacers, Fail("not run"));
  {
    // The inner block matters: jthread joins in its destructor, so all racers have finished before
    // the results are read.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        // The usernames differ (racer0, racer1 and so on), which leaves the shared e-mail as the
        // sole possible conflict.
        results[i] =
            repo.AddUserWithAgreements(Guard(), "racer" + std::to_string(i), "same@x.org", "h", {"user"}, kAgreements);
      });
    }
  }
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
    } else {
      // A loser must get the ordinary refusal, not a raw database error, even when it meets the
      // conflict in the middle of the race.
      EXPECT_EQ(r.error().Text(), "Username или email уже используется");
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Sql("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM user_agreements"), "2");
  // Together with the count of 2 above, this shows that both rows belong to one account and the 19
  // losers left none.
  EXPECT_EQ(Sql("SELECT count(DISTINCT user_id) FROM user_agreements"), "1");
}

TEST_F(UsersRepoTest, ReadsOfMissingAccountsAreUserNotFound) {
  ASSERT_TRUE(SignUp("ann", "ann@x.org"));
  // The reads run while this array is built; the loop just inspects the stored results. The
  // account signed up above keeps the table from being empty, so the lookups have a row they must
  // not match.
  const std::pair<std::string, Result<User>> cases[] = {
      {"upper-case variant of a stored e-mail", users().GetUserByEmail(Guard(), "ANN@x.org")},
      {"unknown e-mail", users().GetUserByEmail(Guard(), "nobody@x.org")},
      {"unknown id", users().GetUserByID(Guard(), 987654)},
  };
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Пользователь не найден");
    EXPECT_THAT(r, FailsWith(ErrUserNotFound));
  }
}

TEST_F(UsersRepoTest, TheListIsNewestFirstWithoutPasswordHashes) {
  auto empty = users().GetUsers(Guard(), kWide.Rows);
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());

  for (std::string name : {"old", "new", "mid"}) ASSERT_TRUE(SignUp(name, name + "@x.org"));
  // Creation times are set so that their order differs from the insertion order old, new, mid.
  // Sorting by id would give mid, new, old and fail the check below. The emptied roles of mid also
  // test that an empty JSON array reads as an empty list.
  Sql("UPDATE users SET created_at = CASE username WHEN 'old' THEN timestamptz '2020-01-01Z'"
      " WHEN 'mid' THEN timestamptz '2021-01-01Z' ELSE timestamptz '2022-01-01Z' END, roles = CASE username WHEN 'mid' "
      "THEN '[]' ELSE roles END");
  auto list = users().GetUsers(Guard(), kWide.Rows);
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const User& u : *list) {
    names.push_back(u.Username);
    // Each account was stored with a hash, so an empty string here means that the list left it
    // out.
    EXPECT_EQ(u.PasswordHash, "");
    EXPECT_EQ(u.Email, u.Username + "@x.org");
    EXPECT_TRUE(u.IsActive);
    EXPECT_EQ(u.Roles, u.Username == "mid" ? std::vector<std::string>{} : std::vector<std::string>{"user"});
  }
  EXPECT_THAT(names, ElementsAre("new", "mid", "old"));
  // Index 2 is the account named old, the last one in newest-first order.
  EXPECT_EQ((*list)[2].CreatedAt, At("2020-01-01 00:00:00"));
}

TEST_F(UsersRepoTest, UpdateUserPasswordChangesTheHashOfThatEmailOnly) {
  auto ann = SignUp("ann", "ann@x.org");
  ASSERT_TRUE(ann);
  ASSERT_TRUE(SignUp("bob", "bob@x.org"));
  ASSERT_THAT(users().UpdateUserPassword(Guard(), "ann@x.org", "$2a$10$new"), IsOk());
  EXPECT_EQ(users().GetUserByID(Guard(), *ann)->PasswordHash, "$2a$10$new");
  // Still the hash that SignUp stored, so the update did not reach the other account.
  EXPECT_EQ(users().GetUserByEmail(Guard(), "bob@x.org")->PasswordHash, "$2a$10$hash");

  // The e-mail is matched exactly, so the upper-case form finds no row, and an update without a
  // row is reported as an error rather than as success.
  auto missing = users().UpdateUserPassword(Guard(), "ANN@x.org", "x");
  ASSERT_THAT(missing, FailsWith(ErrUserNotFound));
  EXPECT_EQ(missing.error().Text(), "Пользователь не найден");
}

TEST_F(UsersRepoTest, RolesAreAddedOnceAndRemovedEntirely) {
  auto ann = SignUp("ann", "ann@x.org");
  auto solo = SignUp("solo", "solo@x.org", {"author"});
  ASSERT_TRUE(ann && solo);
  enum Op { kAdd, kDelete };
  // One role change and the roles that both accounts must have after it.
  struct Step {
    Op op;
    std::int64_t id;
    std::string role;
    std::vector<std::string> ann_after, solo_after;
  };
  // The steps build on each other, so their order matters. The second adds a role that is already
  // there and must not duplicate it; the fourth removes author from the middle of user, author,
  // admin and keeps the order of the rest; the fifth removes a role that was never held. Removing
  // the last role of solo leaves an empty list.
  const Step steps[] = {
      {kAdd, *ann, "author", {"user", "author"}, {"author"}},
      {kAdd, *ann, "author", {"user", "author"}, {"author"}},
      {kAdd, *ann, "admin", {"user", "author", "admin"}, {"author"}},
      {kDelete, *ann, "author", {"user", "admin"}, {"author"}},
      {kDelete, *ann, "organizer", {"user", "admin"}, {"author"}},
      {kDelete, *solo, "author", {"user", "admin"}, {}},
      {kDelete, *solo, "author", {"user", "admin"}, {}},
      {kAdd, *solo, "user", {"user", "admin"}, {"user"}},
      // Unknown ids change nothing and are no error.
      {kAdd, 987654, "admin", {"user", "admin"}, {"user"}},
      {kDelete, 987654, "user", {"user", "admin"}, {"user"}},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    Result<void> r =
        s.op == kAdd ? users().AddUserRole(Guard(), s.id, s.role) : users().DeleteUserRole(Guard(), s.id, s.role);
    ASSERT_THAT(r, IsOk());
    // Both accounts are read after each step, so a change that hits the wrong row, or more rows
    // than it should, is caught at the step that made it.
    EXPECT_EQ(users().GetUserByID(Guard(), *ann)->Roles, s.ann_after);
    EXPECT_EQ(users().GetUserByID(Guard(), *solo)->Roles, s.solo_after);
  }
  // Duplicates that got in some other way all go.
  Sql("UPDATE users SET roles = '[\"x\", \"user\", \"x\"]' WHERE username = 'solo'");
  // From x, user, x just user may remain; removing the first match alone would leave user, x.
  ASSERT_THAT(users().DeleteUserRole(Guard(), *solo, "x"), IsOk());
  EXPECT_EQ(users().GetUserByID(Guard(), *solo)->Roles, std::vector<std::string>{"user"});
}

TEST_F(UsersRepoTest, DeleteUserRemovesTokensAnonymisesAgreementsAndKeepsOthers) {
  auto ann = SignUp("ann", "ann@x.org");
  auto bob = SignUp("bob", "bob@x.org");
  ASSERT_TRUE(ann && bob);
  RefreshTokensRepo tokens(pool());
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  // Two tokens for ann, so that removing just one is noticed, and one for bob that must stay.
  for (auto [user, jti] : {std::pair{*ann, "a1"}, {*ann, "a2"}, {*bob, "b1"}}) {
    ASSERT_THAT(tokens.AddRefreshToken(Guard(), user, expiry, jti), IsOk());
  }
  // A fixed past time lets the query below tell a kept acceptance time from one that the deletion
  // rewrote.
  Sql("UPDATE user_agreements SET accepted_at = '2023-03-04 05:06:07Z'");
  // Casting the whole row to text covers each of its columns, so any change to bob's agreements
  // shows in the later comparison.
  const std::string bob_rows =
      Sql("SELECT string_agg(t::text, ';' ORDER BY id) FROM user_agreements t WHERE user_id = " + std::to_string(*bob));

  ASSERT_THAT(users().DeleteUser(Guard(), *ann), IsOk());
  EXPECT_THAT(users().GetUserByID(Guard(), *ann), FailsWith(ErrUserNotFound));
  EXPECT_EQ(Sql("SELECT string_agg(jti, ',' ORDER BY jti) FROM refresh_tokens"), "b1");
  // coalesce turns cleared columns into the word null, since concat_ws would drop them silently.
  // Account, address and user agent must be gone, while type, version and acceptance time stay.
  EXPECT_EQ(Sql("SELECT string_agg(concat_ws('|', coalesce(user_id::text, 'null'), agreement_type, version,"
                " coalesce(ip, 'null'), coalesce(user_agent, 'null'), accepted_at = '2023-03-04 05:06:07Z'), ';'"
                " ORDER BY id) FROM user_agreements WHERE user_id IS NULL"),
            "null|terms|1.0|null|null|t;null|privacy|1.0|null|null|t");
  EXPECT_EQ(
      Sql("SELECT string_agg(t::text, ';' ORDER BY id) FROM user_agreements t WHERE user_id = " + std::to_string(*bob)),
      bob_rows);

  // Deleting an id that is not there fails and changes nothing at all.
  const std::string before =
      Snapshot("users", "id") + Snapshot("user_agreements", "id") + Snapshot("refresh_tokens", "id");
  // One id was deleted just above, the other was never in use; both must be answered alike.
  for (std::int64_t gone : {*ann, std::int64_t{987654}}) {
    Result<void> again = users().DeleteUser(Guard(), gone);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "Пользователь не найден");
    EXPECT_THAT(again, FailsWith(ErrUserNotFound));
  }
  EXPECT_EQ(Snapshot("users", "id") + Snapshot("user_agreements", "id") + Snapshot("refresh_tokens", "id"), before);
}

// ---- refresh tokens ----

class RefreshTokensRepoTest : public RepoTest {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
  // checked here before MakeUser uses the database.
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = MakeUser("ann");
    bob_ = MakeUser("bob");
  }
  RefreshTokensRepo& tokens() {
    if (!tokens_) tokens_ = std::make_unique<RefreshTokensRepo>(pool());
    return *tokens_;
  }
  // Tokens refer to existing accounts, so both are created before each test. Having two lets the
  // tests check what happens between users.
  std::int64_t ann_ = 0, bob_ = 0;

 private:
  std::unique_ptr<RefreshTokensRepo> tokens_;
};

TEST_F(RefreshTokensRepoTest, ATokenExistsOnlyForItsUserAndStrictlyBeforeItsExpiry) {
  // Whole seconds are stored exactly, whereas the clock may tick finer than the microseconds
  // PostgreSQL keeps. Without the rounding, the cases at the expiry and one microsecond before it
  // could land on the wrong side.
  const std::chrono::sys_seconds expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "jti-1"), IsOk());
  struct Case {
    std::string name;
    std::int64_t user;
    std::string jti;
    // Passed to the store as the current time, so the expiry is tested without waiting.
    std::chrono::system_clock::time_point now;
    bool want;
  };
  const Case cases[] = {
      {"an hour before", ann_, "jti-1", expiry - std::chrono::hours(1), true},
      {"a microsecond before", ann_, "jti-1", expiry - std::chrono::microseconds(1), true},
      {"at the exact expiry", ann_, "jti-1", expiry, false},
      {"after", ann_, "jti-1", expiry + std::chrono::seconds(1), false},
      {"another user's", bob_, "jti-1", expiry - std::chrono::hours(1), false},
      {"unknown token id", ann_, "jti-2", expiry - std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> exists = tokens().ExistsRefreshToken(Guard(), c.user, c.jti, c.now);
    ASSERT_THAT(exists, IsOk());
    EXPECT_EQ(*exists, c.want);
    // Asked with the same arguments as the existence check: both operations must apply the same
    // rule for user, id and expiry.
    Result<bool> spent = tokens().SpendRefreshToken(Guard(), c.user, c.jti, c.now);
    ASSERT_THAT(spent, IsOk());
    EXPECT_EQ(*spent, c.want);
    // A successful spend removes the row, so it is put back for the next case. Otherwise the later
    // refusals could come from a missing token instead of the condition under test.
    if (*spent) {
      ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "jti-1"), IsOk());
    }
  }
  // The count is needed because a refused spend that deleted the row would go unnoticed by the
  // cases after it, which expect false anyway.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "1") << "only spends of a live token remove it";
}

TEST_F(RefreshTokensRepoTest, ASpentTokenIsGoneAndCannotBeSpentAgain) {
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "t"), IsOk());
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "other"), IsOk());
  const auto now = std::chrono::system_clock::now();
  // In these four checks the fallback is the opposite of the expected value, so a call that fails
  // with an error cannot pass for the right answer.
  EXPECT_EQ(tokens().SpendRefreshToken(Guard(), ann_, "t", now).value_or(false), true);
  EXPECT_EQ(tokens().SpendRefreshToken(Guard(), ann_, "t", now).value_or(true), false);
  EXPECT_EQ(tokens().ExistsRefreshToken(Guard(), ann_, "t", now).value_or(true), false);
  EXPECT_EQ(tokens().ExistsRefreshToken(Guard(), ann_, "other", now).value_or(false), true);
}

TEST_F(RefreshTokensRepoTest, DeleteByJtiRemovesEveryRowOfThatIdWhateverTheUser) {
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "shared"), IsOk());
  // The same token id is accepted for a second user, so an id alone does not identify one row.
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), bob_, expiry, "shared"), IsOk());
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), bob_, expiry, "keep"), IsOk());
  ASSERT_THAT(tokens().DeleteRefreshTokenByJti(Guard(), "shared"), IsOk());
  EXPECT_EQ(Sql("SELECT string_agg(jti, ',') FROM refresh_tokens"), "keep");
  EXPECT_THAT(tokens().DeleteRefreshTokenByJti(Guard(), "nothing-here"), IsOk()) << "deleting nothing is no error";
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "1");
}

TEST_F(RefreshTokensRepoTest, ATokenOfAnUnknownAccountIsRefused) {
  auto r = tokens().AddRefreshToken(Guard(), 987654, std::chrono::system_clock::now(), "x");
  ASSERT_FALSE(r);
  // SQLSTATE 23503 is a foreign key violation: the refusal comes from the schema, and its code can
  // still be read from the returned error.
  EXPECT_EQ(pg::SqlState(r.error()), "23503") << r.error().Text();
}

TEST_F(RefreshTokensRepoTest, TwentyConcurrentSpendsOfOneTokenSucceedOnce) {
  constexpr int kRacers = 20;
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_THAT(tokens().AddRefreshToken(Guard(), ann_, expiry, "once"), IsOk());
  auto wide = NewPool("pool_max_conns=20");
  ASSERT_TRUE(wide);
  RefreshTokensRepo repo(*wide);
  std::latch start(kRacers);
  // Errors are counted apart from lost races. A racer that comes too late must get a successful
  // result holding false, so failed has to stay 0 while 19 calls report nothing spent. The
  // counters are atomic because all racers update them.
  std::atomic<int> spent{0}, failed{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        start.arrive_and_wait();
        Result<bool> r = repo.SpendRefreshToken(Guard(), ann_, "once", std::chrono::system_clock::now());
        if (!r) {
          ++failed;
        } else if (*r) {
          ++spent;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(spent.load(), 1);
  // The one successful spend also removed the row.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens"), "0");
}

}  // namespace
}  // namespace quillmoor::repos::test
