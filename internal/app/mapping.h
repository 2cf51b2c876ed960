// Conversions between the services' records and the API messages, shared by the handlers.
// Output mappings copy values unchanged unless noted; input conversions tidy authored text
// (names as single lines, long texts as multi-line texts) and never touch codes, images, audio
// addresses or file types. Nothing here holds state; only client timestamps can be refused.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/modules/formatter_utils/formatter.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/errors.h"
#include "internal/repos/records/records.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "main.pb.h"

namespace quillmoor::app {

namespace pb = ::brindle::quillmoor_server;

// A client time outside 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z, or with nanos
// outside 0..999,999,999.
inline const Error ErrTimestampOutOfRange =
    Error::New("Время вне допустимого диапазона (0001-01-01 — 9999-12-31)", Code::kInvalidArgument);

// seconds since the epoch (negative before it), nanos within the second (0..999,999,999).
google::protobuf::Timestamp TimestampToProto(repos::Timestamp time);
// The reverse, for times sent by clients; nanos below the microsecond are dropped (rounded
// towards the past, so a time never moves into the next second).
Result<repos::Timestamp> TimestampFromProto(const google::protobuf::Timestamp& time);

// ---- output mappings ----
// Output ids are 32-bit in the contract; the services count from 1 and stay far below.
std::int32_t Id32(std::int64_t id);
pb::User mapUser(const repos::User& user);
pb::Scenario mapScenario(const scenarios_service::Scenario& scenario);
pb::Story mapStory(const story::Story& story);
pb::Place mapPlace(const story::Place& place);
pb::Question mapQuestion(const story::Question& question);
// A told entry as the REST answers write it among a story's places: the place mapping, written
// as the HTTP front writes an answer (every field, rpc::MessageToJson). The form in which a
// team's telling keeps its entries for those answers.
const storytelling::EntryForm& RestPlaceForm();
pb::Game mapGame(const game_service::Game& game);
pb::Team mapTeams(const game_service::Team& team);
pb::Answer mapAnswer(const game_service::Answer& answer);
pb::TeamAnswers mapTeamAnswers(const game_service::TeamAnswers& answers);
// The kind by its stable name.
pb::ScenarioFinding mapFinding(const scenario_check::Finding& finding);

// ---- input conversions ----
story::Place convertPlace(const pb::Place& place, const formatter_utils::IFormatter& formatter);
std::vector<story::Application> convertApplications(
    const google::protobuf::RepeatedPtrField<pb::Application>& applications,
    const formatter_utils::IFormatter& formatter);
story::Door convertDoor(const pb::Door& door, const formatter_utils::IFormatter& formatter);
std::vector<story::Key> convertKeys(const google::protobuf::RepeatedPtrField<pb::Key>& keys,
                                    const formatter_utils::IFormatter& formatter);
// None for an absent message (nullptr) or one whose text and audio are both empty.
std::optional<story::Introduction> convertIntroduction(const pb::Introduction* introduction,
                                                       const formatter_utils::IFormatter& formatter);
// None for an absent message (nullptr).
std::optional<story::Question> convertQuestion(const pb::Question* question,
                                               const formatter_utils::IFormatter& formatter);

}  // namespace quillmoor::app
