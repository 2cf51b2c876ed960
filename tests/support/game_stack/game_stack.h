// Everything a GameService needs, built on one pool: what one server process holds. For the
// game service's tests and benchmark. The scenario service is given a file store that points at
// a closed loopback port: the reads the game service makes never touch files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/s3/s3.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/game_changes/game_changes.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/services/game_service/event_numbering.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"

namespace quillmoor::test {

// Wires a whole game service by value inside one object, so a test needs only a pool and a domain.
// The repositories and the event numbering are built on the pool, the text helpers share one
// cleaner, and the scenario service joins both groups before the game service takes nearly
// everything. Members are constructed in the order they are declared, whatever the initializer
// list says, so each must stay below those it is built from.
struct GameStack {
  // The domain reaches both the scenario service and the game service, while events goes to the
  // game service alone.
  GameStack(pg::Pool& pool, const std::string& domain,
            game_service::GameEvents events = game_service::GameEvents::kPublished)
      : numbering(pool),
        scenarios(pool),
        games(pool),
        teams(pool, &numbering),
        actions(pool),
        applications(pool),
        answers(pool),
        changes(pool, &numbering),
        files(NoFiles()),
        checker(cleaner),
        scenarioService(scenarios, cleaner, *files, archive, checker, domain),
        storyteller(cleaner),
        passwords(12),
        service(games, teams, scenarios, scenarioService, domain, passwords, storyteller, actions, applications,
                answers, cleaner, changes, events) {}

  // Static because it runs in the initializer list, before the object is complete. It never
  // returns null, which lets the constructor dereference files unchecked.
  static std::unique_ptr<file_storage::storage> NoFiles() {
    auto client = s3::Client::Create(
        s3::Config{.endpoint = "http://127.0.0.1:9", .access_key_id = "unused", .secret_access_key = "unused"});
    // A failed client ends the process here with the reason on stderr, instead of leaving later
    // members to be built without a store.
    if (!client) {
      std::fprintf(stderr, "s3 client: %s\n", client.error().Text().c_str());
      std::abort();
    }
    return std::make_unique<file_storage::storage>(std::move(*client), "unused");
  }

  // Teams and changes are both given this one object's address, so they work with the same
  // numbering.
  game_service::EventNumbering numbering;
  cleaner::Service cleaner;
  repos::ScenariosRepo scenarios;
  repos::GamesRepo games;
  repos::TeamsRepo teams;
  repos::ActionsRepo actions;
  repos::ApplicationsRepo applications;
  repos::TeamAnswersRepo answers;
  repos::GameChanges changes;
  // Must precede scenarioService, whose initializer dereferences it.
  std::unique_ptr<file_storage::storage> files;
  scenario_archive::ScenarioArchive archive;
  scenario_check::ScenarioChecker checker;
  scenarios_service::ScenarioService scenarioService;
  storytelling::Story storyteller;
  password_generator::PasswordGenerator passwords;
  // Declared last, so it is built after all its dependencies and destroyed before them.
  game_service::GameService service;
};

}  // namespace quillmoor::test
