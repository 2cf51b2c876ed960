// Games, teams and play. Each handler checks the level (the team-play methods have none: the
// service checks the team id and password), converts the request, makes one call to the game
// service and answers its error inside the answer (`error`). GetGame and GetTeamStory also check
// an event stream's subscriber (stream_access.h): the same refusals, only the game's id granted. No ownership of games
// or teams is checked here: whoever passes the level acts on all of them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/app/access_levels.h"
#include "internal/app/answers.h"
#include "internal/app/mapping.h"
#include "internal/app/refusals.h"
#include "internal/app/server.h"
#include "internal/app/stream_access.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/platform/rpc/json_lists.h"

namespace quillmoor::app {
namespace {

using game_service::Game;

using Clock = std::chrono::system_clock;

// The field is looked up by name once, on the first call, and kept; initialising a local static is
// thread-safe. The name is a string the compiler cannot check: if the field is renamed in the
// contract, the lookup returns nullptr, so the two must change together.
const google::protobuf::FieldDescriptor* StoryPlaces() {
  static const google::protobuf::FieldDescriptor* const field = pb::Story::descriptor()->FindFieldByName("places");
  return field;
}

// A game's planned start from the request: required, and within what the service can hold.
template <typename Req>
Result<Clock::time_point> StartAtOf(const Req& req) {
  // Tested first because an absent message reads as its default, seconds 0 and nanos 0, and would
  // pass for a start at 1970-01-01.
  if (!req.has_start_at()) return Fail(ErrStartAtMissing);
  auto time = TimestampFromProto(req.start_at());
  if (!time) return Fail(time.error());
  // Compared in microseconds, the time's own unit, so the test itself cannot overflow.
  using std::chrono::microseconds;
  // The clock may count in a finer unit than microseconds, so its limits are rounded inwards, the
  // lower one up and the upper one down. With a 64-bit nanosecond clock the maximum
  // 9,223,372,036,854,775,807 ns becomes 9,223,372,036,854,775 µs, which still fits when
  // multiplied back by 1000. Such a clock ends in the year 2262, so a date in 2300 passes
  // TimestampFromProto and is refused here.
  constexpr microseconds kEarliest = std::chrono::ceil<microseconds>(Clock::duration::min());
  constexpr microseconds kLatest = std::chrono::floor<microseconds>(Clock::duration::max());
  const microseconds since_epoch = time->time_since_epoch();
  if (since_epoch < kEarliest || since_epoch > kLatest) return Fail(ErrStartAtOutOfRange);
  // The range test above must stay before this cast: converting to a finer unit multiplies the
  // count, which could overflow.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

}  // namespace

// ---- games ----

Result<void> Server::AddGame(const Context& ctx, const api::AddGameReq& req, api::AddGameRsp& rsp) {
  // A bad start time is returned with Fail, not through Answer, so the call itself fails and the
  // game service is not reached. UpdateGame does the same.
  auto startAt = StartAtOf(req);
  if (!startAt) return Fail(startAt.error());
  return Answer(services_.games.AddGame(ctx, req.name(), req.description(), *startAt, req.scenario_id()), rsp,
                [&](std::int64_t id) { rsp.set_id(Id32(id)); });
}

Result<void> Server::GetGames(const Context& ctx, const api::GetGamesReq&, api::GetGamesRsp& rsp) {
  return Answer(services_.games.GetGames(ctx), rsp, [&](const std::vector<Game>& games) {
    for (const Game& game : games) *rsp.add_games() = mapGame(game);
  });
}

Result<void> Server::GetGame(const Context& ctx, const api::GetGameReq& req, api::GetGameRsp& rsp) {
  // Access is set only when an event stream's subscriber is being checked. The game is then read
  // with GetGame instead of GetFullGame, and its id goes into access while the answer stays empty.
  // On a service error the fill is skipped, so no game is granted.
  if (StreamAccess* access = StreamAccessOf(ctx)) {
    return Answer(services_.games.GetGame(ctx, req.id()), rsp, [&](const Game& game) { access->game = game.ID; });
  }
  return Answer(services_.games.GetFullGame(ctx, req.id()), rsp,
                [&](const Game& game) { *rsp.mutable_game() = mapGame(game); });
}

Result<void> Server::GetGameAnswers(const Context& ctx, const api::GetGameAnswersReq& req,
                                    api::GetGameAnswersRsp& rsp) {
  // Questions and teams are two separate lists in the answer; an answer is tied to its question by
  // the question's code, not by position.
  return Answer(services_.games.GetGameAnswers(ctx, req.gameid()), rsp, [&](const game_service::GameAnswers& sheet) {
    for (const story::Question& question : sheet.Questions) *rsp.add_questions() = mapQuestion(question);
    for (const game_service::TeamAnswers& team : sheet.Teams) *rsp.add_teams() = mapTeamAnswers(team);
  });
}

Result<void> Server::UpdateGame(const Context& ctx, const api::UpdateGameReq& req, api::UpdateGameRsp& rsp) {
  auto startAt = StartAtOf(req);
  if (!startAt) return Fail(startAt.error());
  return Answer(services_.games.UpdateGame(ctx, req.id(), req.name(), req.description(), *startAt, req.scenario_id()),
                rsp);
}

// From here to DeleteGame the handlers pass on only the game's id and decide nothing about its
// present status; a refusal by the service comes back in `error`.
Result<void> Server::StartGame(const Context& ctx, const api::StartGameReq& req, api::StartGameRsp& rsp) {
  return Answer(services_.games.StartGame(ctx, req.id()), rsp);
}

Result<void> Server::PauseGame(const Context& ctx, const api::PauseGameReq& req, api::PauseGameRsp& rsp) {
  return Answer(services_.games.PauseGame(ctx, req.id()), rsp);
}

Result<void> Server::PlayGame(const Context& ctx, const api::PlayGameReq& req, api::PlayGameRsp& rsp) {
  return Answer(services_.games.PlayGame(ctx, req.id()), rsp);
}

Result<void> Server::FinishGame(const Context& ctx, const api::FinishGameReq& req, api::FinishGameRsp& rsp) {
  return Answer(services_.games.FinishGame(ctx, req.id()), rsp);
}

Result<void> Server::ResetGame(const Context& ctx, const api::ResetGameReq& req, api::ResetGameRsp& rsp) {
  return Answer(services_.games.ResetGame(ctx, req.id()), rsp);
}

Result<void> Server::DeleteGame(const Context& ctx, const api::DeleteGameReq& req, api::DeleteGameRsp& rsp) {
  return Answer(services_.games.DeleteGame(ctx, req.id()), rsp);
}

// ---- teams ----

Result<void> Server::AddTeam(const Context& ctx, const api::AddTeamReq& req, api::AddTeamRsp& rsp) {
  // The calling account is recorded as the team's creator.
  return Answer(services_.games.AddTeam(ctx, ClaimsFromContext(ctx)->UserID, req.game_id(), req.name()), rsp,
                [&](game_service::Team& team) {
                  // Only the id and the password are answered. The fill takes the team by
                  // non-const reference so that the password can be moved out of the result.
                  rsp.set_id(Id32(team.ID));
                  rsp.set_password(std::move(team.Password));
                });
}

Result<void> Server::UpdateTeam(const Context& ctx, const api::UpdateTeamReq& req, api::UpdateTeamRsp& rsp) {
  return Answer(services_.games.UpdateTeam(ctx, req.id(), req.name()), rsp);
}

Result<void> Server::DeleteTeam(const Context& ctx, const api::DeleteTeamReq& req, api::DeleteTeamRsp& rsp) {
  return Answer(services_.games.DeleteTeam(ctx, req.id()), rsp);
}

Result<void> Server::GiveTeamApplications(const Context& ctx, const api::GiveTeamApplicationsReq& req,
                                          api::GiveTeamApplicationsRsp& rsp) {
  return Answer(services_.games.GiveTeamApplications(ctx, req.id(), req.name()), rsp);
}

Result<void> Server::SetTeamAnswerScore(const Context& ctx, const api::SetTeamAnswerScoreReq& req,
                                        api::SetTeamAnswerScoreRsp& rsp) {
  // An absent score clears the one given; 0 is a score.
  const std::optional<std::int32_t> score = req.has_score() ? std::optional(req.score()) : std::nullopt;
  // The three cases stay apart on the way to the service: no score in the request gives nullopt, a
  // score of 0 gives 0, and 5 gives 5.
  return Answer(services_.games.SetTeamAnswerScore(ctx, req.id(), req.questioncode(), score), rsp);
}

Result<void> Server::DeleteLastTeamAction(const Context& ctx, const api::DeleteLastTeamActionReq& req,
                                          api::DeleteLastTeamActionRsp& rsp) {
  return Answer(services_.games.DeleteLastTeamAction(ctx, req.id()), rsp);
}

// ---- team play ----

Result<void> Server::GetTeamStory(const Context& ctx, const api::GetTeamStoryReq& req, api::GetTeamStoryRsp& rsp) {
  // The subscriber check needs only the team's game, so the story is not built. The id and
  // password go to the service here too, and a failure leaves access->game unwritten.
  if (StreamAccess* access = StreamAccessOf(ctx)) {
    return Answer(services_.games.GetTeamGameId(ctx, req.id(), req.password()), rsp,
                  [&](std::int64_t game) { access->game = game; });
  }
  // Written as JSON by the front: the places as the team's telling keeps them written.
  rpc::JsonLists* lists = rpc::JsonLists::Of(ctx);
  // Lists is null when the answer is not being written as JSON by the front. The places then come
  // as records from GetTeamActions; otherwise GetTeamActionsIn is asked for them in the form of
  // RestPlaceForm, which spares mapping and writing each place again.
  auto told = lists ? services_.games.GetTeamActionsIn(ctx, req.id(), req.password(), RestPlaceForm())
                    : services_.games.GetTeamActions(ctx, req.id(), req.password());
  return Answer(std::move(told), rsp, [&](const game_service::TeamStory& told) {
    *rsp.mutable_story() = mapStory(told.Story);
    *rsp.mutable_game() = mapGame(told.Game);
    // Hands over the written places under the story's places field. Lists is dereferenced without
    // a test, which rests on Places being set only by GetTeamActionsIn, the call made when lists
    // is not null.
    if (told.Places) lists->Set(StoryPlaces(), *told.Places);
  });
}

Result<void> Server::AddTeamAction(const Context& ctx, const api::AddTeamActionReq& req, api::AddTeamActionRsp& rsp) {
  return Answer(services_.games.AddTeamAction(ctx, req.id(), req.password(), req.code()), rsp);
}

Result<void> Server::GetTeamAnswers(const Context& ctx, const api::GetTeamAnswersReq& req,
                                    api::GetTeamAnswersRsp& rsp) {
  // Answers keep the service's order; a team with none gets a success with an empty list.
  return Answer(services_.games.GetTeamAnswers(ctx, req.id(), req.password()), rsp,
                [&](const std::vector<game_service::Answer>& answers) {
                  for (const game_service::Answer& answer : answers) *rsp.add_answers() = mapAnswer(answer);
                });
}

Result<void> Server::SubmitTeamAnswers(const Context& ctx, const api::SubmitTeamAnswersReq& req,
                                       api::SubmitTeamAnswersRsp& rsp) {
  // Codes and texts are copied as sent, in the request's order. Nothing is tidied, and neither
  // duplicate codes nor an empty list is refused here, so the service sees exactly what the team
  // submitted.
  std::vector<game_service::Answer> answers;
  answers.reserve(static_cast<std::size_t>(req.answers_size()));
  for (const api::Answer& answer : req.answers()) {
    answers.push_back({.QuestionCode = answer.questioncode(), .Text = answer.answer()});
  }
  return Answer(services_.games.SubmitTeamAnswers(ctx, req.id(), req.password(), answers), rsp);
}

}  // namespace quillmoor::app
