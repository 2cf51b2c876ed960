// Connection strings: pool options taken out, the rest left for libpq, bad strings refused
// with a reason (and never with the password in it). No server is needed.
#include "internal/platform/pg/conn_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/platform/pg/pg.h"
#include "internal/platform/text.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::pg {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::IsOk;
using ::quillmoor::test::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Returns the value of the first entry whose key matches. A key that is absent gives "<unset>", so
// an EXPECT_EQ against it fails with a readable value.
std::string Param(const ConnConfig& cfg, std::string_view key) {
  for (const auto& [k, v] : cfg.params) {
    if (k == key) return v;
  }
  return "<unset>";
}

// Works out the expected default for the current machine: 16 hardware threads give 32, while 4 or
// fewer give 8. hardware_concurrency() may return 0 when the count is unknown, and the floor of 8
// covers that too.
int DefaultMax() { return std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())); }

// One table row, filled by position, so reordering the fields means reordering the values in each
// row.
struct Accepted {
  std::string input;
  std::string libpq;  // what libpq is given
  // 0 is free to mean the default because the parser refuses pool_max_conns=0, as
  // RejectedStringsSayWhy checks.
  int max_conns;      // 0: the default
  int min_conns;
  std::chrono::nanoseconds lifetime;
  std::chrono::nanoseconds idle;
  std::vector<std::pair<std::string, std::string>> params;  // some of what libpq parsed
};

// Removing an option must also leave the separators right. In a URI, the '?' goes when no
// parameter remains; in keyword form, the spaces around the option shrink to one. Names are
// compared after percent-decoding, so pool%5Fmax_conns counts as pool_max_conns.
TEST(ConnStringTest, PoolOptionsAreTakenOutAndTheRestGoesToLibpq) {
  const Accepted cases[] = {
      {"postgresql://u:pw@localhost:5432/db?sslmode=disable&pool_max_conns=7",
       "postgresql://u:pw@localhost:5432/db?sslmode=disable",
       7,
       0,
       1h,
       30min,
       {{"user", "u"}, {"password", "pw"}, {"dbname", "db"}, {"sslmode", "disable"}}},
      {"postgres://localhost/db?pool_max_conns=3", "postgres://localhost/db", 3, 0, 1h, 30min, {{"dbname", "db"}}},
      {"postgresql:///db?pool_min_conns=1&host=%2Ftmp&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=90s",
       "postgresql:///db?host=%2Ftmp",
       0,
       1,
       5400s,
       90s,
       {{"host", "/tmp"}}},
      {"postgresql://h/db?pool%5Fmax_conns=2&pool_health_check_period=1m", "postgresql://h/db", 2, 0, 1h, 30min, {}},
      // libpq reads credentials up to the '@', so a '?' there is no query.
      {"postgresql://u:p?x@h/db?pool_max_conns=2", "postgresql://u:p?x@h/db", 2, 0, 1h, 30min, {{"password", "p?x"}}},
      {"host=/tmp dbname=app pool_max_conns=2 user=x",
       "host=/tmp dbname=app user=x",
       2,
       0,
       1h,
       30min,
       {{"host", "/tmp"}, {"dbname", "app"}, {"user", "x"}}},
      {"host=/tmp  pool_max_conns = 5 password='a b\\'c' dbname=app",
       "host=/tmp password='a b\\'c' dbname=app",
       5,
       0,
       1h,
       30min,
       {{"password", "a b'c"}, {"dbname", "app"}}},
      {"pool_max_conn_lifetime=0 pool_max_conns=1", "", 1, 0, 0s, 30min, {}},
      {"dbname=app", "dbname=app", 0, 0, 1h, 30min, {{"dbname", "app"}}},
      {"", "", 0, 0, 1h, 30min, {}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.input);
    Result<ConnConfig> cfg = ParseConnString(c.input);
    // Stops the whole test at the first refused string, since the lines below dereference cfg.
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ(cfg->libpq_conninfo, c.libpq);
    EXPECT_EQ(cfg->pool.max_conns, c.max_conns == 0 ? DefaultMax() : c.max_conns);
    EXPECT_EQ(cfg->pool.min_conns, c.min_conns);
    EXPECT_EQ(cfg->pool.max_conn_lifetime, c.lifetime);
    EXPECT_EQ(cfg->pool.max_conn_idle_time, c.idle);
    // These are decoded values, unlike libpq_conninfo, which keeps the input's spelling:
    // host=%2Ftmp stays as it is there but is "/tmp" here.
    for (const auto& [k, v] : c.params) EXPECT_EQ(Param(*cfg, k), v) << k;
    for (const auto& [k, v] : cfg->params) EXPECT_THAT(k, Not(StartsWith("pool_")));
  }
}

TEST(ConnStringTest, RejectedStringsSayWhy) {
  // The second string need only occur somewhere in the error. Rows that give just an option name
  // leave the rest of the wording open.
  const std::pair<std::string, std::string> cases[] = {
      {"host=/tmp dbname", "missing \"=\" after \"dbname\""},
      {"host=/tmp foo=bar", "invalid connection option \"foo\""},
      {"host='unterminated", "unterminated quoted string"},
      {"postgresql://h/db?foo=bar", "invalid URI query parameter: \"foo\""},
      {"postgresql://h/db?pool_max_conns=0", "pool_max_conns: \"0\" is not an integer of at least 1"},
      {"pool_max_conns=abc", "pool_max_conns: \"abc\" is not an integer of at least 1"},
      {"pool_max_conns=-1", "pool_max_conns"},
      {"pool_max_conns=''", "pool_max_conns: \"\""},
      {"pool_max_conns=2.5", "pool_max_conns"},
      {"pool_min_conns=-2", "pool_min_conns: \"-2\" is not an integer of at least 0"},
      {"pool_min_conns=5 pool_max_conns=2", "pool_min_conns is larger than pool_max_conns"},
      {"pool_max_conn_lifetime=soon", "pool_max_conn_lifetime: \"soon\" is not a duration"},
      {"pool_max_conn_idle_time=-5s", "pool_max_conn_idle_time"},
      {"pool_max_conn_idle_time=10", "pool_max_conn_idle_time"},
      {"pool_bogus=1", "unknown pool option \"pool_bogus\""},
  };
  // Rows also cover the check across options: a minimum of 5 with a maximum of 2 is refused
  // although each number is valid alone.
  for (const auto& [input, why] : cases) {
    SCOPED_TRACE(input);
    Result<ConnConfig> cfg = ParseConnString(input);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().Text(), StartsWith("cannot parse connection string: "));
    EXPECT_THAT(cfg.error().Text(), HasSubstr(why));
    // Pool::Create refuses the same strings with the same text.
    Result<std::unique_ptr<Pool>> pool = Pool::Create(input);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Text(), cfg.error().Text());
  }
}

// The secret is searched for as spelled in the input, so the second row looks for s3cr%33tpw with
// its escape undecoded. In the third row, %zz is not a hex escape, so decoding fails inside the
// password itself.
TEST(ConnStringTest, PasswordNeverAppearsInTheError) {
  // libpq quotes the whole URI, or the token it could not decode, in these complaints.
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://user:s3cr3tpw@[::1/db", "s3cr3tpw"},
      {"postgresql://user:s3cr%33tpw@[::1/db", "s3cr%33tpw"},
      {"postgresql://user:s3cr3%zztpw@h/db", "s3cr3%zztpw"},
  };
  for (const auto& [input, secret] : cases) {
    SCOPED_TRACE(input);
    Result<ConnConfig> cfg = ParseConnString(input);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr(secret)));
    // The mask must be present, which shows that the quoted text was kept with the password
    // replaced.
    EXPECT_THAT(cfg.error().Text(), HasSubstr("xxxxx"));
  }
}

TEST(ConnStringTest, CreatingAPoolDoesNotConnect) {
  // Nothing listens there; creation must still succeed.
  Result<std::unique_ptr<Pool>> pool = Pool::Create("host=/nonexistent/socket/dir port=1 pool_max_conns=3");
  ASSERT_THAT(pool, IsOk());
  // Unwraps twice, first the Result and then the unique_ptr.
  EXPECT_EQ((*pool)->MaxConns(), 3);
}

// Units add up and may carry fractions: 1h0.5m is 3600s + 30s = 3630s. The bytes \xc2\xb5 are the
// UTF-8 micro sign. A negative duration parses here, yet pool_max_conn_idle_time=-5s is refused
// above, so the sign has to be checked by the option handling and not by ParseDuration.
TEST(ConnStringTest, GoDurations) {
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},          {"90s", 90s}, {"1h30m", 5400s}, {"1.5s", 1500ms}, {"250ms", 250ms},  {"2us", 2us},
      {"3\xc2\xb5s", 3us}, {"7ns", 7ns}, {"+1m", 60s},     {"-5s", -5s},     {"1h0.5m", 3630s}, {".5s", 500ms},
  };
  for (const auto& [text, want] : good) {
    EXPECT_THAT(ParseDuration(text), IsOkAndHolds(want)) << text;
  }
  // A bare number needs a unit unless it is 0. The last two are overflows: the digits of the first
  // exceed 64 bits before the unit is applied, and 3000000h is about 1.08e19 ns, past the signed
  // 64-bit limit of about 9.22e18.
  for (std::string bad : {"", "5", "1x", ".s", "s", "1.5.5s", "-", "99999999999999999999s", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::pg
