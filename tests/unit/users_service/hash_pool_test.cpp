// The hash pool: bounded concurrency, callers that wait under their context, jobs of callers
// that have gone skipped, lowered priority; and bcrypt through libxcrypt.
#include "internal/services/users_service/hash_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "internal/services/users_service/password_hasher.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::users_service {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;

// Blocks pool threads until opened.
class Gate {
 public:
  // The flag changes under the mutex, so a thread between its check and its sleep in Pass cannot
  // miss the wake-up. Opening twice is harmless.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once if the gate is already open; the predicate also covers spurious wake-ups.
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It never goes back to false, so one Open serves every later Pass.
  bool open_ = false;
};

// Eight callers compete for two pool threads, and the jobs themselves record the highest number
// seen running together.
TEST(HashPoolTest, RunsAtMostItsThreadsAtOnce) {
  HashPool pool({.threads = 2, .nice = 0, .idle = false});
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<Result<int>>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop moves on while the call runs. The futures are
    // declared after the pool and are destroyed first, waiting for their calls, so the pool
    // outlives its callers.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return pool.Run<int>(Context(), [&, i]() -> Result<int> {
        int now = ++running;
        // Raises most to now without losing a larger value: a failed exchange reloads seen. With
        // most at 1 and now at 2 it stores 2; if another job stored 2 first, now > seen is false
        // and the loop ends.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps jobs running long enough to overlap; otherwise the peak might stay at 1 and the
        // exact check for 2 would fail.
        std::this_thread::sleep_for(20ms);
        --running;
        return i * i;
      });
    }));
  }
  for (int i = 0; i < 8; ++i) {
    Result<int> r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i * i);
  }
  EXPECT_EQ(most.load(), 2);
}

TEST(HashPoolTest, ErrorsOfTheJobReachTheCaller) {
  HashPool pool({.threads = 1, .nice = 0, .idle = false});
  Result<int> r = pool.Run<int>(Context(), []() -> Result<int> { return Fail("bcrypt: hashing failed"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bcrypt: hashing failed");
}

// The only pool thread is held at the gate, so the three calls below can end only through their
// contexts.
TEST(HashPoolTest, CallerThatGoesStopsWaitingAndItsQueuedJobNeverRuns) {
  HashPool pool({.threads = 1, .nice = 0, .idle = false});
  Gate gate;
  std::atomic<bool> holding{false};
  auto busy = std::async(std::launch::async, [&] {
    return pool.Run<int>(Context(), [&]() -> Result<int> {
      // Set from inside the job, so seeing it true proves that the pool thread is taken and not
      // merely that the job is queued.
      holding = true;
      gate.Pass();
      return 1;
    });
  });
  // An assertion that ends the test early must still let the held job go.
  struct Opener {
    Gate& gate;
    // Being declared after busy, this runs before the destructor of that future, which would
    // otherwise wait forever for the held job.
    ~Opener() { gate.Open(); }
  } opener{gate};
  while (!holding) std::this_thread::sleep_for(1ms);  // the one thread is now held by the first job

  struct Case {
    std::string name;
    Context ctx;
    std::shared_ptr<CancelSource> cancel;  // cancelled after 50 ms when set
    std::string want;
  };
  std::shared_ptr<CancelSource> source;
  Context cancelled = Context().WithCancel(&source);
  std::vector<Case> cases;
  cases.push_back({"cancelled", cancelled, source, "context canceled"});
  cases.push_back({"deadline", Context().WithTimeout(50ms), nullptr, "context deadline exceeded"});
  // The deadline has passed before Run is even called.
  cases.push_back({"already over", Context().WithTimeout(-1s), nullptr, "context deadline exceeded"});

  std::atomic<int> skipped_ran{0};
  for (Case& c : cases) {
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([s = c.cancel] {
        std::this_thread::sleep_for(50ms);
        s->Cancel();
      });
    auto started = std::chrono::steady_clock::now();
    Result<int> r = pool.Run<int>(c.ctx, [&]() -> Result<int> {
      ++skipped_ran;
      return 2;
    });
    // Joined before the assertions: ASSERT_FALSE returns on failure, and destroying a joinable
    // thread terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // A generous bound beside the 50 ms waits. The gate is still closed here, so a Run that waited
    // for its job would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
  gate.Open();
  ASSERT_TRUE(busy.get());
  // A job queued behind the skipped ones runs; the skipped ones did not.
  Result<int> after = pool.Run<int>(Context(), []() -> Result<int> { return 3; });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 3);
  EXPECT_EQ(skipped_ran.load(), 0);
}

// The job outlives its caller's Run and then returns a heap-allocated string, so its result needs
// storage that does not belong to the departed caller. The job must start within the 30 ms, or it
// would be skipped and finished would stay false.
TEST(HashPoolTest, RunningJobOfAGoneCallerFinishesSafely) {
  HashPool pool({.threads = 1, .nice = 0, .idle = false});
  Gate gate;
  std::atomic<bool> finished{false};
  Result<std::string> r = pool.Run<std::string>(Context().WithTimeout(30ms), [&]() -> Result<std::string> {
    gate.Pass();
    finished = true;
    return std::string(1000, 'x');
  });
  ASSERT_THAT(r, FailsWith(ErrDeadlineExceeded));
  gate.Open();
  // With a single thread, this job can run only after the released one has returned, which makes
  // the check of finished below free of a race.
  ASSERT_THAT(pool.Run<int>(Context(), []() -> Result<int> { return 0; }), IsOk());
  EXPECT_TRUE(finished.load());
}

TEST(HashPoolTest, ThreadsRunWithLoweredPriority) {
  // getpriority may return -1 as a real value, so only errno tells an error from a priority.
  errno = 0;
  const int process_nice = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  HashPool pool({.threads = 1, .nice = 5});
  // On Linux the nice value belongs to the thread, so the job asks for its own thread id.
  Result<int> nice = pool.Run<int>(
      Context(), []() -> Result<int> { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); });
  ASSERT_TRUE(nice);
  // Nice values stop at 19: a process at 0 gives 5, one at 16 gives 19 and not 21.
  EXPECT_EQ(*nice, std::min(19, process_nice + 5));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), process_nice)
      << "the caller's thread must keep its priority";
  // The scheduling class: SCHED_IDLE unless the options say otherwise; the caller keeps its own.
  const int caller_class = sched_getscheduler(0);
  for (const bool idle : {true, false}) {
    HashPool classed({.threads = 1, .nice = 0, .idle = idle});
    // Zero means the calling thread, which inside the job is the pool's.
    Result<int> policy = classed.Run<int>(Context(), []() -> Result<int> { return sched_getscheduler(0); });
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, idle ? SCHED_IDLE : caller_class) << "idle " << idle;
  }
  EXPECT_EQ(sched_getscheduler(0), caller_class);
  EXPECT_EQ(HashPool({.threads = 3}).Threads(), 3u);
  // hardware_concurrency may return 0 when the count is unknown; the pool must still have one
  // thread.
  EXPECT_EQ(HashPool().Threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(BcryptTest, NewHashesAre2aCost10) {
  Result<std::string> a = BcryptHash("Passw0rdAbcd", kBcryptCost);
  Result<std::string> b = BcryptHash("Passw0rdAbcd", kBcryptCost);
  ASSERT_TRUE(a && b);
  // The whole hash is 60 characters: 7 of prefix, then 53 holding 22 of salt and 31 of checksum.
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"))) << *a;
  EXPECT_NE(*a, *b) << "every hash has its own salt";
  EXPECT_TRUE(BcryptVerify("Passw0rdAbcd", *a));
  EXPECT_TRUE(BcryptVerify("Passw0rdAbcd", *b));
  EXPECT_FALSE(BcryptVerify("Passw0rdAbcD", *a));
  EXPECT_FALSE(BcryptVerify("", *a));
}

TEST(BcryptTest, VerifyAcceptsAnyBcryptHashAndRefusesTheRest) {
  // The published crypt_blowfish vector for "U*U" at cost 5, as $2a$ and as $2b$ (the same for
  // ASCII passwords).
  const std::string a = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  std::string b = a;
  b[2] = 'b';
  std::string y = a;
  y[2] = 'y';
  std::string flipped = a;
  // Index 40 lies in the checksum, which begins at 29. The replacement stays in bcrypt's alphabet,
  // so the hash is still well formed and only the comparison can refuse it.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, password, hash;
    bool want;
  };
  // Refusals cover malformed input and other crypt formats as well as wrong passwords. The NUL
  // case passes all 5 bytes: read as a C string it would end at "U*U" and match the vector.
  const std::vector<Case> cases = {
      {"2a vector", "U*U", a, true},
      {"2b vector", "U*U", b, true},
      {"2y vector", "U*U", y, true},
      {"wrong password", "U*V", a, false},
      {"changed hash", "U*U", flipped, false},
      {"cut short", "U*U", a.substr(0, 59), false},
      {"empty hash", "U*U", "", false},
      {"not a hash", "U*U", "U*U", false},
      {"md5-crypt", "U*U", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/", false},
      {"sha512-crypt setting", "U*U", "$6$saltsalt$" + std::string(86, 'a'), false},
      {"bad cost", "U*U", "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
      {"NUL in password", std::string("U*U\0x", 5), a, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BcryptVerify(c.password, c.hash), c.want) << c.name;
}

TEST(BcryptTest, HasherWorksOnThePoolUnderTheCallersContext) {
  HashPool pool({.threads = 2, .nice = 0, .idle = false});
  BcryptHasher hasher(pool, 4);  // cost 4 keeps the test fast
  Result<std::string> h = hasher.Hash(Context(), "secret");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2a$04$"));
  Result<bool> ok = hasher.Verify(Context(), "secret", *h);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // A wrong password is a successful call with the answer false, unlike the cancelled call below,
  // which is an error.
  Result<bool> wrong = hasher.Verify(Context(), "Secret", *h);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  std::shared_ptr<CancelSource> cancel;
  Context gone = Context().WithCancel(&cancel);
  // Cancelled before Verify is called, so even the correct password yields ErrCanceled.
  cancel->Cancel();
  Result<bool> late = hasher.Verify(gone, "secret", *h);
  ASSERT_THAT(late, FailsWith(ErrCanceled));
  // The explicit length keeps the bytes after the NUL. Hash must refuse such a password, and the
  // error text must not carry the NUL along.
  Result<std::string> nul = hasher.Hash(Context(), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text().find('\0'), std::string::npos);
}

}  // namespace
}  // namespace quillmoor::users_service
