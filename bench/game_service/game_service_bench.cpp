// A team's move through the game service (AddTeamAction, then GetTeamActions) from several
// threads for a fixed time: the service's side of the comparison with pgbench running the same
// statement sequence (see run.sh). The scenario has 300 places; every team starts with 100
// moves over the first 20 places, and the timed moves go to those places too, so a move earns
// no new evidence and both sides run the same statements.
//
//   game_service_bench CONNINFO seed TEAMS [FRESH [EARLIER [GAMES]]]   applies the migrations,
//                                                writes scenario, GAMES games (one), teams dealt over
//                                                them in turn; the first FRESH teams (default none)
//                                                start with no moves, as a game's players do, the
//                                                others with EARLIER (100)
//   game_service_bench CONNINFO reset            removes the moves and evidence made after seeding
//   game_service_bench CONNINFO run THREADS SECONDS   prints "moves_per_second N", "cpu_us_per_move N"
//   game_service_bench CONNINFO run-without-events THREADS SECONDS   the same with no game events
//                                                written: what the event write costs a move
//   game_service_bench CONNINFO statements THREADS SECONDS   the same statements alone, through the pool
//   game_service_bench CONNINFO profile N        one thread: where a move's time goes
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embedded/quillmoor_migrations.h"
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/call_scope.h"
#include "internal/platform/context.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/s3/s3.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/support/game_stack/game_stack.h"

namespace {

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

constexpr int kPlaces = 300;
constexpr int kEarlierMoves = 100;
constexpr int kVisited = 20;  // the places of the earlier and the timed moves
constexpr const char* kDomain = "https://files.example.org/";
constexpr const char* kPassword = "bench-password";

int Usage() {
  std::fprintf(stderr,
               "usage: game_service_bench CONNINFO seed TEAMS [FRESH [EARLIER [GAMES]]] | reset | run[-without-events] "
               "THREADS SECONDS |"
               " statements THREADS SECONDS | profile N\n");
  return 2;
}

std::string Code(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%03d", i);
  return buf;
}

story::Story Scenario() {
  story::Story s;
  s.Introduction = story::Introduction{.Text = "Туманным утром в особняк приходит письмо.", .Audio = "intro.mp3"};
  for (int i = 0; i < kPlaces; ++i) {
    story::Place p;
    p.Code = Code(i);
    p.Name = "Место " + std::to_string(i);
    p.Text = "Вы входите в комнату номер " + std::to_string(i) +
             ". На столе лежат бумаги, у окна стоит кресло, за шторой ([" + Code((i + 1) % kPlaces) +
             "]) виден сад. Пахнет табаком и старыми книгами.";
    p.Image = "place_" + std::to_string(i) + ".jpg";
    p.Applications.push_back(story::Application{
        .Name = "Улика " + std::to_string(i), .Image = "clue_" + std::to_string(i) + ".png", .FileType = ""});
    p.Doors.push_back(story::Door{.Code = Code((i + 7) % kPlaces), .Name = "Дверь", .Keys = {}});
    p.Doors.push_back(story::Door{.Code = Code((i + 13) % kPlaces),
                                  .Name = "Лестница",
                                  .Keys = {story::Key{.Name = "Ключ " + std::to_string(i % 10)}}});
    if (i % 10 == 0) p.Keys.push_back(story::Key{.Name = "Ключ " + std::to_string(i / 10 % 10)});
    s.Places.push_back(std::move(p));
  }
  for (int q = 1; q <= 5; ++q) {
    s.Questions.push_back(story::Question{.Code = "q" + std::to_string(q), .Text = "Кто?", .Answer = "Дворецкий"});
  }
  return s;
}

bool Exec(pg::Pool& pool, const Context& ctx, const std::string& sql) {
  auto r = pool.Exec(ctx, pg::Sql(sql));
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Text().c_str());
  return r.has_value();
}

int Seed(pg::Pool& pool, int teams, int fresh, int earlier, int games) {
  Context ctx = Context().WithTimeout(std::chrono::minutes(5));
  if (auto m = pg::Migrate(ctx, pool, migrations::All()); !m) {
    std::fprintf(stderr, "migrate: %s\n", m.error().Text().c_str());
    return 1;
  }
  Result<std::string> story = story::Serialize(Scenario());
  if (!story) return 1;
  const std::string n = std::to_string(teams);
  const std::string idle = std::to_string(std::clamp(fresh, 0, teams) + 1);  // the first team with earlier moves
  bool ok = Exec(pool, ctx,
                 "TRUNCATE users, scenarios, games, teams, game_events, game_events_pending, game_event_counters"
                 " RESTART IDENTITY CASCADE") &&
            Exec(pool, ctx,
                 "INSERT INTO users (username, email, password_hash, roles) VALUES ('org', 'org@x.org', 'h',"
                 " '[\"organizer\"]')") &&
            Exec(pool, ctx, "INSERT INTO scenarios (name, author_id) VALUES ('bench', 1)") &&
            Exec(pool, ctx,
                 "INSERT INTO games (name, description, start_at, status, scenario_id) SELECT 'bench', '', now(),"
                 " 'run', 1 FROM generate_series(1, " +
                     std::to_string(games) + ")") &&
            Exec(pool, ctx,
                 "INSERT INTO teams (name, password, game_id, creator_id) SELECT 'Команда ' || g, '" +
                     std::string(kPassword) + "', 1 + (g - 1) % " + std::to_string(games) +
                     ", 1 FROM generate_series(1, " + n + ") g") &&
            Exec(pool, ctx,
                 "INSERT INTO actions (code, team_id) SELECT 'K' || lpad(((t * 31 + k * 17) % " +
                     std::to_string(kVisited) + ")::text, 3, '0'), t FROM generate_series(" + idle + ", " + n +
                     ") t, generate_series(1, " + std::to_string(earlier) + ") k ORDER BY t, k");
  if (!ok) return 1;
  if (auto r = pool.Exec(ctx, pg::Sql("UPDATE scenarios SET scenario = $1 WHERE id = 1"), *story); !r) {
    std::fprintf(stderr, "story: %s\n", r.error().Text().c_str());
    return 1;
  }
  // What the earlier moves earned, so the timed moves earn nothing new.
  if (!Exec(pool, ctx,
            "INSERT INTO applications (name, image, file_type, team_id) SELECT 'Улика ' || i, 'clue_' || i || '.png',"
            " 'image', t FROM generate_series(" +
                idle + ", " + n + ") t, generate_series(0, " + std::to_string(kVisited - 1) + ") i") ||
      !Exec(pool, ctx, "DROP TABLE IF EXISTS bench_seed") ||
      !Exec(pool, ctx,
            "CREATE TABLE bench_seed AS SELECT coalesce((SELECT max(id) FROM actions), 0) AS actions,"
            " coalesce((SELECT max(id) FROM applications), 0) AS applications") ||
      !Exec(pool, ctx, "VACUUM ANALYZE")) {
    return 1;
  }
  std::printf("story_bytes %zu\n", story->size());
  return 0;
}

int Reset(pg::Pool& pool) {
  Context ctx = Context().WithTimeout(std::chrono::minutes(1));
  // A fresh team's first visits store evidence: without this, every game would add to the last.
  return Exec(pool, ctx, "DELETE FROM actions WHERE id > (SELECT actions FROM bench_seed)") &&
                 Exec(pool, ctx, "DELETE FROM game_events") && Exec(pool, ctx, "DELETE FROM game_events_pending") &&
                 Exec(pool, ctx, "DELETE FROM applications WHERE id > (SELECT applications FROM bench_seed)")
             ? 0
             : 1;
}

using Stack = test::GameStack;

std::int64_t Teams(pg::Pool& pool) {
  Result<pg::Row> row = pool.QueryRow(Context(), pg::Sql("SELECT count(*) FROM teams"));
  if (!row) return 0;
  return row->Get<std::int64_t>(0).value_or(0);
}

// One move as a team makes it: the move, then its story.
bool Move(game_service::GameService& service, std::int64_t team, const std::string& code) {
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  {
    CallScope call;  // two calls, each on one connection, as the server runs them
    if (auto r = service.AddTeamAction(call.Bind(ctx), team, kPassword, code); !r) {
      std::fprintf(stderr, "move: %s\n", r.error().Text().c_str());
      return false;
    }
  }
  CallScope call;
  Result<game_service::TeamStory> s = service.GetTeamActions(call.Bind(ctx), team, kPassword);
  if (!s) std::fprintf(stderr, "story: %s\n", s.error().Text().c_str());
  return s.has_value();
}

// The statements of one move and its story read, sent by the stores themselves (as run.sh gives
// them to pgbench; the told story comes from the process's cache), through the pool with nothing
// else: the database's share of a move.
bool Statements(pg::Pool& pool, std::int64_t team) {
  Context ctx;
  repos::TeamsRepo teams(pool);
  {
    CallScope move;  // as Move: each call on one connection, given back before the next call
    const Context in_move = move.Bind(ctx);
    if (!teams.GetTeamInGame(in_move, team, /*with_mark=*/false)) return false;
    Result<void> moved = teams.WithTeamLock(in_move, team, [&](repos::TeamLock& lock) -> Result<void> {
      if (auto r = lock.actions.AddActionMarked(ctx, team, "K003"); !r) return Fail(r.error());
      // Unnumbered, with the COMMIT; numbered by the stack's numbering (its sweep).
      return lock.events.Publish(
          ctx,
          repos::GameEvent(repos::kEventMove, 1, team).Add("action", std::int64_t{0}).Add("evidence", std::int64_t{0}));
    });
    if (!moved) return false;
  }
  CallScope read;
  return teams.GetTeamInGame(read.Bind(ctx), team, /*with_mark=*/true).has_value();
}

// User and system CPU time of this process so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// statementsOnly: the move's statements through the pool and nothing else.
int Run(pg::Pool& pool, int threads, double seconds, bool statementsOnly,
        game_service::GameEvents events = game_service::GameEvents::kPublished) {
  Stack stack(pool, kDomain, events);
  const std::int64_t teams = Teams(pool);
  if (teams < 1) {
    std::fprintf(stderr, "no teams: run seed first\n");
    return 1;
  }
  std::atomic<bool> timing{false}, stop{false};
  std::atomic<long long> moves{0}, errors{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<std::int64_t> pick(1, teams);
      std::uniform_int_distribution<int> place(0, kVisited - 1);
      long long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::int64_t team = pick(rng);
        const std::string code = Code(place(rng));
        if (!(statementsOnly ? Statements(pool, team) : Move(stack.service, team, code))) {
          ++errors;
          continue;
        }
        if (timing.load(std::memory_order_relaxed)) ++mine;
      }
      moves += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connections and prepares
  timing = true;
  const double cpu0 = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  timing = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  stop = true;
  for (std::thread& w : workers) w.join();
  if (errors > 0) return 1;
  std::printf("moves_per_second %.1f\n", static_cast<double>(moves.load()) / elapsed);
  // Steadier than the rate on a shared machine.
  std::printf("cpu_us_per_move %.0f\n", moves.load() > 0 ? cpu * 1e6 / static_cast<double>(moves.load()) : 0.0);
  return 0;
}

template <typename F>
double Micros(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// One thread, no contention: a whole move against its parts.
int Profile(pg::Pool& pool, int n) {
  Stack stack(pool, kDomain);
  Context bg;
  Result<std::string> text = stack.scenarios.GetStoryByScenarioID(bg, 1);
  Result<std::vector<std::string>> codes = stack.actions.GetActionsByTeamID(bg, 1);
  Result<scenarios_service::Scenario> full = stack.scenarioService.GetFullScenarioByID(bg, 1);
  if (!text || !codes || !full) return 1;
  codes->push_back(Code(3));
  volatile std::size_t sink = 0;
  std::int64_t turn = 0;
  // A whole move and its statements alone, in alternating slices; the medians of the slices, so
  // that a noisy moment of the machine weighs on both sides alike.
  std::vector<double> moves, dbs;
  for (int slice = 0; slice < 11; ++slice) {
    moves.push_back(Micros(n / 10 + 1, [&] { (void)Move(stack.service, 1 + (turn++ % 8), Code(3)); }));
    dbs.push_back(Micros(n / 10 + 1, [&] { (void)Statements(pool, 1 + (turn++ % 8)); }));
  }
  std::sort(moves.begin(), moves.end());
  std::sort(dbs.begin(), dbs.end());
  const double move = moves[moves.size() / 2];
  const double db = dbs[dbs.size() / 2];
  const std::string copy = *text;
  const double compare = Micros(n, [&] { sink = sink + (copy == *text); });
  const double parse = Micros(n, [&] { sink = sink + stack.scenarioService.GetFullScenarioByID(bg, 1)->ID; });
  const double read = Micros(n, [&] { sink = sink + stack.scenarios.GetScenarioByID(bg, 1)->ID; });
  story::Story told;
  const double tell = Micros(n, [&] { told = stack.storyteller.GetStory(*full->Story, *codes); });
  const double json = Micros(n, [&] { sink = sink + story::Serialize(told, story::EmptyLists::kNull)->size(); });
  std::printf(
      "one move, one thread (us): whole %.0f = database (its statements alone) %.0f + telling %.0f +"
      " stored-text check 2 x %.1f + the rest %.0f. Not in a move: parsing the %zu-byte story with its URLs %.0f"
      " (skipped while the stored text is unchanged); the told story as JSON %.0f (the callers' share)\n",
      move, db, tell, compare, move - db - tell - 2 * compare, text->size(), parse - read, json);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  auto pool = pg::Pool::Create(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().Text().c_str());
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "seed" && argc >= 4 && argc <= 7) {
    return Seed(**pool, std::atoi(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 0,
                argc >= 6 ? std::atoi(argv[5]) : kEarlierMoves, argc == 7 ? std::max(1, std::atoi(argv[6])) : 1);
  }
  if (mode == "reset" && argc == 3) return Reset(**pool);
  if (mode == "run" && argc == 5) return Run(**pool, std::atoi(argv[3]), std::atof(argv[4]), false);
  if (mode == "run-without-events" && argc == 5) {
    return Run(**pool, std::atoi(argv[3]), std::atof(argv[4]), false, game_service::GameEvents::kOff);
  }
  if (mode == "statements" && argc == 5) return Run(**pool, std::atoi(argv[3]), std::atof(argv[4]), true);
  if (mode == "profile" && argc == 4) return Profile(**pool, std::atoi(argv[3]));
  return Usage();
}
