/*
 * Dispatches a command line on its first word and turns the outcome into an exit status. A usage
 * error is caught before the database is touched. The roles command then goes in a fixed order:
 * settings, pool, probe, migrations, and last the request itself, whose text goes to stdout. Each
 * step that fails prints its error to stderr and ends the command.
 */
#include "cmd/quillmoor_server/commands.h"

#include <cstdio>
#include <string>

#include "cmd/quillmoor_server/database_probe.h"
#include "cmd/quillmoor_server/roles_command.h"
#include "embedded/quillmoor_migrations.h"
#include "internal/platform/dotenv.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/settings.h"
#include "internal/repos/users_repo/users_repo.h"

namespace quillmoor {

namespace {

// Ends the text with exactly one added newline if it has none; empty text prints nothing.
void Say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', to);
  std::fflush(to);
}

int Usage(std::string_view problem) {
  if (!problem.empty()) Say(stderr, problem);
  Say(stderr, roles_command::kUsage);
  return roles_command::kExitUsage;
}

int Failed(std::string_view message) {
  Say(stderr, message);
  return roles_command::kExitFailed;
}

int Roles(std::span<const std::string_view> words) {
  std::optional<roles_command::Request> request = roles_command::Parse(words);
  if (!request) return Usage("");
  // Must come before SettingsFromEnvironment, which reads database_url for the pool.
  dotenv::Load(".env");
  Settings settings = SettingsFromEnvironment();
  auto pool = pg::Pool::Create(settings.database_url);
  if (!pool) return Failed("Unable to create connection pool: " + pool.error().Text());
  Context background;
  // Creating the pool is not taken as proof that the database answers, so one query goes first.
  if (auto reached = ProbeDatabase(background, **pool); !reached) {
    return Failed("Unable to reach the database: " + reached.error().Text());
  }
  // The statements below are this binary's, so the schema must be too (as the server makes it).
  if (auto migrated = pg::Migrate(background, **pool, migrations::All()); !migrated) {
    return Failed("Unable to apply migrations: " + migrated.error().Text());
  }
  repos::UsersRepo users(**pool);
  // The deadline starts here, after the migrations, which run on the context without one.
  Result<std::string> shown = roles_command::Run(background.WithTimeout(kProbeTimeout), users, *request);
  if (!shown) return Failed(shown.error().Text());
  Say(stdout, *shown);
  return roles_command::kExitOk;
}

}  // namespace

int RunCommand(std::span<const std::string_view> words) {
  if (words.empty()) return Usage("");
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    Say(stdout, roles_command::kUsage);
    return roles_command::kExitOk;
  }
  if (words[0] == "roles") return Roles(words.subspan(1));
  return Usage("Unknown command \"" + std::string(words[0]) + "\"");
}

}  // namespace quillmoor
