/*
 * Translates between the services' records and the protobuf messages, field by field and without
 * shared mutable state. The output mappings build on each other: a game maps its scenario and
 * teams, a scenario its story and author, a story its places and questions, so a field added to an
 * inner mapping shows up in every answer that contains it. The input conversions go the other way
 * and pass authored text through the caller's formatter. RestPlaceForm joins the place mapping to
 * the JSON writer, so a place has one definition for both forms.
 */
#include "internal/app/mapping.h"

#include "internal/platform/rpc/json_codec.h"

#include <chrono>
#include <cstdint>

namespace quillmoor::app {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years a timestamp column and the JSON
// form of a Timestamp both hold.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

// Appends to the list without clearing it first. The message that Add returns belongs to the list,
// so nothing has to be freed here.
void AddApplications(const std::vector<story::Application>& from,
                     google::protobuf::RepeatedPtrField<pb::Application>* to) {
  for (const story::Application& item : from) {
    pb::Application* out = to->Add();
    out->set_name(item.Name);
    out->set_image(item.Image);
    out->set_file_type(item.FileType);
  }
}

void AddKeys(const std::vector<story::Key>& from, google::protobuf::RepeatedPtrField<pb::Key>* to) {
  for (const story::Key& key : from) to->Add()->set_name(key.Name);
}

}  // namespace

google::protobuf::Timestamp TimestampToProto(repos::Timestamp time) {
  // Floor, not a truncating cast, keeps nanos from going negative before the epoch. Half a second
  // before it, floor gives -1 s and leaves 500,000,000 ns; truncation would give 0 s and
  // -500,000,000 ns, which a Timestamp does not allow.
  const auto whole = floor<seconds>(time);
  google::protobuf::Timestamp out;
  out.set_seconds(whole.time_since_epoch().count());
  out.set_nanos(static_cast<std::int32_t>(duration_cast<nanoseconds>(time - whole).count()));
  return out;
}

Result<repos::Timestamp> TimestampFromProto(const google::protobuf::Timestamp& time) {
  // Checked before any arithmetic: client seconds can be any 64-bit value, and converting them to
  // microseconds could overflow. At the upper limit the product is about 2.5e17, well within 64
  // bits.
  if (time.seconds() < kMinSeconds || time.seconds() > kMaxSeconds || time.nanos() < 0 ||
      time.nanos() >= kNanosPerSecond) {
    return Fail(ErrTimestampOutOfRange);
  }
  // Nanos are not negative here, so the division rounds towards the past on both sides of the
  // epoch: 999,999,999 becomes 999,999 µs and stays in its second, and -1 s with 1,999 ns becomes
  // -1 s plus 1 µs.
  return repos::Timestamp(seconds(time.seconds())) + microseconds(time.nanos() / 1000);
}

// The cast does not check: ids are kept unchanged up to 2,147,483,647, and beyond that only the
// low 32 bits would remain.
std::int32_t Id32(std::int64_t id) { return static_cast<std::int32_t>(id); }

pb::User mapUser(const repos::User& user) {
  pb::User out;
  out.set_id(Id32(user.ID));
  out.set_username(user.Username);
  out.set_email(user.Email);
  for (const std::string& role : user.Roles) out.add_roles(role);
  out.set_is_active(user.IsActive);
  *out.mutable_created_at() = TimestampToProto(user.CreatedAt);
  return out;
}

pb::Scenario mapScenario(const scenarios_service::Scenario& scenario) {
  pb::Scenario out;
  out.set_id(Id32(scenario.ID));
  out.set_name(scenario.Name);
  // Optional parts are written only when the record has them. Calling a mutable accessor would by
  // itself create the message, so the tests around story, author and published_at keep an absent
  // part absent, not present and empty.
  if (scenario.Description) out.set_description(*scenario.Description);
  if (scenario.Image) out.set_image(*scenario.Image);
  if (scenario.Story) *out.mutable_story() = mapStory(*scenario.Story);
  out.set_status(scenario.Status);
  if (scenario.Author) *out.mutable_author() = mapUser(*scenario.Author);
  *out.mutable_updated_at() = TimestampToProto(scenario.UpdatedAt);
  *out.mutable_created_at() = TimestampToProto(scenario.CreatedAt);
  if (scenario.PublishedAt) *out.mutable_published_at() = TimestampToProto(*scenario.PublishedAt);
  return out;
}

pb::Story mapStory(const story::Story& story) {
  pb::Story out;
  // A story without an introduction leaves the field unset, in line with convertIntroduction,
  // which turns an empty one into none.
  if (story.Introduction) {
    out.mutable_introduction()->set_text(story.Introduction->Text);
    out.mutable_introduction()->set_audio(story.Introduction->Audio);
  }
  for (const story::Place& place : story.Places) *out.add_places() = mapPlace(place);
  for (const story::Question& question : story.Questions) *out.add_questions() = mapQuestion(question);
  return out;
}

pb::Place mapPlace(const story::Place& place) {
  pb::Place out;
  out.set_code(place.Code);
  out.set_name(place.Name);
  out.set_text(place.Text);
  out.set_image(place.Image);
  out.set_hidden(place.Hidden);
  AddApplications(place.Applications, out.mutable_applications());
  for (const story::Door& door : place.Doors) {
    pb::Door* to = out.add_doors();
    to->set_code(door.Code);
    to->set_name(door.Name);
    AddKeys(door.Keys, to->mutable_keys());
  }
  AddKeys(place.Keys, out.mutable_keys());
  return out;
}

namespace {

// Has no fields, so one constant instance can serve all callers at once.
class RestPlace final : public storytelling::EntryForm {
 public:
  // The JSON is made in full before out is touched: on failure the method returns false and out is
  // as it was, with no half-written entry.
  bool Write(const story::Place& entry, std::string& out) const override {
    Result<std::string> json = rpc::MessageToJson(mapPlace(entry), rpc::JsonWriteOptions{.emit_unpopulated = true});
    if (!json) return false;
    out += *json;
    return true;
  }
  // Entries joined with this comma form the inside of a JSON array, such as {...},{...}; the
  // brackets are not written here.
  std::string_view Separator() const override { return ","; }
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const storytelling::EntryForm& RestPlaceForm() {
  static const RestPlace form;
  return form;
}

// An empty question stays an empty message: every field at its zero value.
pb::Question mapQuestion(const story::Question& question) {
  pb::Question out;
  out.set_code(question.Code);
  out.set_text(question.Text);
  out.set_answer(question.Answer);
  return out;
}

pb::Game mapGame(const game_service::Game& game) {
  pb::Game out;
  out.set_id(Id32(game.ID));
  out.set_name(game.Name);
  out.set_description(game.Description);
  *out.mutable_start_at() = TimestampToProto(game.StartAt);
  out.set_status(game.Status);
  // The scenario, with its story if loaded, goes out inside the game. StartedAt and EndedAt stay
  // unset while the record has no value, so an unset time does not read as 1970.
  if (game.Scenario) *out.mutable_scenario() = mapScenario(*game.Scenario);
  for (const game_service::Team& team : game.Teams) *out.add_teams() = mapTeams(team);
  if (game.StartedAt) *out.mutable_started_at() = TimestampToProto(*game.StartedAt);
  if (game.EndedAt) *out.mutable_ended_at() = TimestampToProto(*game.EndedAt);
  return out;
}

// Maps a single team and holds nothing back: whatever the record has in Password goes out, also
// through mapGame and mapTeamAnswers.
pb::Team mapTeams(const game_service::Team& team) {
  pb::Team out;
  out.set_id(Id32(team.ID));
  out.set_name(team.Name);
  out.set_status(team.Status);
  out.set_password(team.Password);
  out.set_actions_count(static_cast<std::int32_t>(team.ActionsCount));
  AddApplications(team.Applications, out.mutable_applications());
  return out;
}

pb::Answer mapAnswer(const game_service::Answer& answer) {
  pb::Answer out;
  out.set_questioncode(answer.QuestionCode);
  out.set_answer(answer.Text);
  return out;
}

pb::ScenarioFinding mapFinding(const scenario_check::Finding& finding) {
  pb::ScenarioFinding out;
  out.set_kind(std::string(scenario_check::KindName(finding.kind)));
  out.set_code(finding.code);
  out.set_message(finding.message);
  return out;
}

pb::TeamAnswers mapTeamAnswers(const game_service::TeamAnswers& answers) {
  pb::TeamAnswers out;
  *out.mutable_team() = mapTeams(answers.Team);
  for (const game_service::AnswerScore& answer : answers.Answers) {
    pb::AnswerScore* to = out.add_answers();
    to->set_questioncode(answer.QuestionCode);
    to->set_answer(answer.Text);
    // An answer without a score leaves the field unset, which keeps it distinct from a score of 0,
    // the same distinction SetTeamAnswerScore makes on input.
    if (answer.Score) to->set_score(*answer.Score);
  }
  return out;
}

// Names go through FormatString and the long text through FormatText. The code is copied untouched
// because codes serve as identifiers, and a changed one would no longer match.
story::Place convertPlace(const pb::Place& place, const formatter_utils::IFormatter& formatter) {
  story::Place out;
  out.Code = place.code();
  out.Name = formatter.FormatString(place.name());
  out.Text = formatter.FormatText(place.text());
  out.Image = place.image();
  out.Hidden = place.hidden();
  out.Applications = convertApplications(place.applications(), formatter);
  for (const pb::Door& door : place.doors()) out.Doors.push_back(convertDoor(door, formatter));
  out.Keys = convertKeys(place.keys(), formatter);
  return out;
}

std::vector<story::Application> convertApplications(
    const google::protobuf::RepeatedPtrField<pb::Application>& applications,
    const formatter_utils::IFormatter& formatter) {
  std::vector<story::Application> out;
  out.reserve(applications.size());
  for (const pb::Application& item : applications) {
    out.push_back({.Name = formatter.FormatString(item.name()), .Image = item.image(), .FileType = item.file_type()});
  }
  return out;
}

story::Door convertDoor(const pb::Door& door, const formatter_utils::IFormatter& formatter) {
  return {
      .Code = door.code(), .Name = formatter.FormatString(door.name()), .Keys = convertKeys(door.keys(), formatter)};
}

std::vector<story::Key> convertKeys(const google::protobuf::RepeatedPtrField<pb::Key>& keys,
                                    const formatter_utils::IFormatter& formatter) {
  std::vector<story::Key> out;
  out.reserve(keys.size());
  for (const pb::Key& key : keys) out.push_back({.Name = formatter.FormatString(key.name())});
  return out;
}

std::optional<story::Introduction> convertIntroduction(const pb::Introduction* introduction,
                                                       const formatter_utils::IFormatter& formatter) {
  // The test looks at the text as sent, before formatting: a text of one space is not empty and
  // still gives an introduction. Audio alone is enough too.
  if (introduction == nullptr || (introduction->text().empty() && introduction->audio().empty())) {
    return std::nullopt;
  }
  return story::Introduction{.Text = formatter.FormatText(introduction->text()), .Audio = introduction->audio()};
}

// Unlike convertIntroduction, a message that is present but empty still gives a question; only
// nullptr gives none.
std::optional<story::Question> convertQuestion(const pb::Question* question,
                                               const formatter_utils::IFormatter& formatter) {
  if (question == nullptr) return std::nullopt;
  return story::Question{.Code = question->code(),
                         .Text = formatter.FormatText(question->text()),
                         .Answer = formatter.FormatText(question->answer())};
}

}  // namespace quillmoor::app
