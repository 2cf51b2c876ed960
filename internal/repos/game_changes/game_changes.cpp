/*
 * Runs a caller's change inside one pool transaction, with repositories that live only for that
 * call, so fn must not keep references to them.
 */
#include "internal/repos/game_changes/game_changes.h"

namespace quillmoor::repos {

Result<void> GameChanges::InGameChange(const Context& ctx, const GameChangeFn& fn) {
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<void> {
    GamesRepo games(tx);
    TeamsRepo teams(tx, numbering_);
    TeamAnswersRepo answers(tx);
    GameEventsRepo events(tx, numbering_);
    GameChange change{games, teams, answers, events};
    return fn(change);
  });
}

}  // namespace quillmoor::repos
