// Log-ins per second through the account service (the real stores on PostgreSQL, the token
// processor, bcrypt at cost 10 on the hash pool), and the share of the process's CPU time that
// bcrypt takes: bcrypt's CPU per check, measured alone on this thread, over the process's CPU
// per log-in. See run.sh.
//
//   users_service_bench CONNINFO seed                  applies the migrations, makes the account
//   users_service_bench CONNINFO run THREADS SECONDS   prints the figures of one round
//   users_service_bench CONNINFO latency LOGINS SECONDS  p50/p99 of GetUserByID from one caller,
//                                                        alone and with LOGINS log-ins in flight
//   users_service_bench CONNINFO account               adds the account beside what is there
//                                                        (for rest.sh, after the game seed)
//   users_service_bench bcrypt                         prints bcrypt's CPU per check
//   users_service_bench burn SECONDS                   keeps a hash pool (one idle-class thread per
//                                                        core) hashing for SECONDS: the CPU load of
//                                                        a log-in burst without its calls (rest.sh LOAD=burn)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "embedded/quillmoor_migrations.h"
#include "internal/modules/email_sender/email_sender.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/context.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "internal/services/users_service/hash_pool.h"
#include "internal/services/users_service/password_hasher.h"
#include "internal/services/users_service/users_service.h"

namespace {

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "BenchPassw0rd";

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// bcrypt alone: the CPU one check takes on this thread.
Result<double> BcryptCpuSeconds() {
  Result<std::string> hash = users_service::BcryptHash(kPassword, users_service::kBcryptCost);
  if (!hash) return Fail(hash.error());
  constexpr int kAlone = 20;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kAlone; ++i) {
    if (!users_service::BcryptVerify(kPassword, *hash)) return Fail("bcrypt refused its own hash");
  }
  return (ThreadCpuSeconds() - start) / kAlone;
}

// The bench account, beside whatever the tables hold.
int AddAccount(pg::Pool& pool, const Context& ctx) {
  Result<std::string> hash = users_service::BcryptHash(kPassword, users_service::kBcryptCost);
  if (!hash) return 1;
  repos::UsersRepo users(pool);
  auto id = users.AddUserWithAgreements(ctx, "bench", kEmail, *hash, {"user"},
                                        {{.AgreementType = "terms", .Version = "1.0", .IP = "", .UserAgent = ""}});
  if (!id) {
    std::fprintf(stderr, "seed: %s\n", id.error().Text().c_str());
    return 1;
  }
  return 0;
}

int Seed(pg::Pool& pool) {
  Context ctx = Context().WithTimeout(std::chrono::minutes(5));
  if (auto m = pg::Migrate(ctx, pool, migrations::All()); !m) {
    std::fprintf(stderr, "migrate: %s\n", m.error().Text().c_str());
    return 1;
  }
  (void)pool.Exec(ctx, pg::Sql("TRUNCATE users, refresh_tokens, user_agreements RESTART IDENTITY CASCADE"));
  return AddAccount(pool, ctx);
}

int Run(pg::Pool& pool, int threads, int seconds) {
  // Clear the tokens of earlier rounds, so every round starts with the same table.
  (void)pool.Exec(Context(), pg::Sql("TRUNCATE refresh_tokens"));
  repos::UsersRepo users(pool);
  repos::RefreshTokensRepo tokens(pool);
  password_generator::PasswordGenerator generator(12);
  auto mail = email_sender::NewSender("", "", "", "", "", "", std::chrono::seconds(10));  // never used
  ProcessorJWT processor("bench-secret");
  users_service::HashPool hash_pool;
  users_service::BcryptHasher hasher(hash_pool);
  users_service::UsersService service(users, generator, *mail, processor, tokens, "", hasher);

  Result<double> bcrypt = BcryptCpuSeconds();
  if (!bcrypt) return 1;
  const double bcrypt_cpu = *bcrypt;

  // Warm the pool's connections and the prepared statements.
  for (int i = 0; i < 2; ++i) {
    if (auto r = service.Login(Context(), kEmail, kPassword); !r) {
      std::fprintf(stderr, "login: %s\n", r.error().Text().c_str());
      return 1;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> workers;
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (service.Login(Context(), kEmail, kPassword)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu_start;
  const long n = done.load();
  if (n == 0 || failed.load() != 0) {
    std::fprintf(stderr, "%ld log-ins failed\n", failed.load());
    return 1;
  }
  const double cpu_per_login = cpu / static_cast<double>(n);
  std::printf("logins_per_second %.1f\n", static_cast<double>(n) / wall);
  std::printf("cpu_ms_per_login %.3f\n", cpu_per_login * 1e3);
  std::printf("bcrypt_cpu_ms %.3f\n", bcrypt_cpu * 1e3);
  std::printf("bcrypt_share %.4f\n", bcrypt_cpu / cpu_per_login);
  std::printf("hash_threads %zu\n", hash_pool.Threads());
  return 0;
}

// Microseconds of GetUserByID calls from one caller for seconds, while logins callers log in
// (none for the quiet side). Returns {p50, p99}.
std::pair<double, double> ReadLatency(users_service::UsersService& service, int logins, int seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < logins; ++i) {
    load.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)service.Login(Context(), kEmail, kPassword);
    });
  }
  if (logins > 0) std::this_thread::sleep_for(std::chrono::seconds(1));  // the queue fills first
  std::vector<double> us;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    if (!service.GetUserByID(Context(), 1)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  for (auto& t : load) t.join();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

int Latency(pg::Pool& pool, int logins, int seconds) {
  (void)pool.Exec(Context(), pg::Sql("TRUNCATE refresh_tokens"));
  repos::UsersRepo users(pool);
  repos::RefreshTokensRepo tokens(pool);
  password_generator::PasswordGenerator generator(12);
  auto mail = email_sender::NewSender("", "", "", "", "", "", std::chrono::seconds(10));  // never used
  ProcessorJWT processor("bench-secret");
  users_service::HashPool hash_pool;
  users_service::BcryptHasher hasher(hash_pool);
  users_service::UsersService service(users, generator, *mail, processor, tokens, "", hasher);
  auto [quiet50, quiet99] = ReadLatency(service, 0, seconds);
  auto [busy50, busy99] = ReadLatency(service, logins, seconds);
  std::printf("quiet_p50_us %.1f\nquiet_p99_us %.1f\nbusy_p50_us %.1f\nbusy_p99_us %.1f\n", quiet50, quiet99, busy50,
              busy99);
  return 0;
}

// Every thread of a hash pool like the server's busy with bcrypt until the time is up.
int Burn(int seconds) {
  users_service::HashPool pool;
  users_service::BcryptHasher hasher(pool);
  const Context ctx = Context().WithTimeout(std::chrono::seconds(seconds));
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < pool.Threads(); ++i) {
    callers.emplace_back([&] {
      while (hasher.Hash(ctx, kPassword)) {
      }
    });
  }
  for (auto& t : callers) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "burn") return Burn(std::atoi(argv[2]));
  if (argc == 2 && std::string(argv[1]) == "bcrypt") {
    Result<double> bcrypt = BcryptCpuSeconds();
    if (!bcrypt) return 1;
    std::printf("bcrypt_cpu_ms %.3f\n", *bcrypt * 1e3);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: users_service_bench CONNINFO seed | run THREADS SECONDS | latency LOGINS SECONDS | account\n"
                 "       users_service_bench bcrypt | burn SECONDS\n");
    return 2;
  }
  auto pool = pg::Pool::Create(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().Text().c_str());
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "seed") return Seed(**pool);
  if (mode == "account") return AddAccount(**pool, Context().WithTimeout(std::chrono::minutes(1)));
  if (mode == "run" && argc == 5) return Run(**pool, std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "latency" && argc == 5) return Latency(**pool, std::atoi(argv[3]), std::atoi(argv[4]));
  return 2;
}
