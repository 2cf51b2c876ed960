// The records the stores hand out and take, and the named errors they report. Plain values;
// the services turn them into their own views.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor::repos {

// Points in time at the database's precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// The zero point in time of a record whose time is not known (the author of a scenario carries
// none): 0001-01-01T00:00:00Z, what clients of the API's original platform read for an unset
// time (seconds -62135596800 on gRPC), never the Unix epoch, which is a real time.
inline constexpr Timestamp kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// An account. A record from the account list has an empty PasswordHash; the author of a
// scenario carries only ID and Username.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::vector<std::string> Roles;  // in the order they were added
  bool IsActive = false;
  Timestamp CreatedAt = kZeroTime;
};

// One accepted legal document of a sign-up.
struct Agreement {
  std::string AgreementType;  // "terms" or "privacy"
  std::string Version;
  std::string IP;         // empty when unknown
  std::string UserAgent;  // empty when unknown
};

// How much of a list a store reads: the newest Rows rows, each description cut to
// DescriptionChars characters (rows stored before the limits of the services may hold longer
// ones), so that a list's size has a bound whatever is stored.
struct ListBounds {
  std::int64_t Rows = 0;
  std::int64_t DescriptionChars = 0;
};

struct Scenario {
  std::int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Image;  // storage name of the cover
  std::string Scenario;              // the story as JSON text
  std::optional<User> Author;        // absent once the author is gone
  std::string Status;                // "draft" or "public"
  Timestamp UpdatedAt = kZeroTime;
  Timestamp CreatedAt = kZeroTime;
  std::optional<Timestamp> PublishedAt;  // the first publication
  bool IsDeleted = false;
};

// A scenario's story text and the version of the row it was read from. Every write of a row
// gives it a new version, never one that any row had before.
struct VersionedStory {
  std::string Story;
  std::int64_t Version = 0;
};

struct Team {
  std::int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Password;
  std::int64_t GameId = 0;
};

struct Game {
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  Timestamp StartAt = kZeroTime;
  std::string Status;  // "draft", "run", "pause" or "finish"
  std::int64_t ScenarioId = 0;
  // The scenario row's version when the game was read (see VersionedStory); absent when the
  // row is gone. Filled by GetGameByID only.
  std::optional<std::int64_t> ScenarioVersion;
  // Never filled by a store; the game service attaches them.
  std::optional<repos::Scenario> Scenario;
  std::vector<Team> Teams;
  std::optional<Timestamp> StartedAt;
  std::optional<Timestamp> EndedAt;
};

// A piece of evidence a team has earned.
struct Application {
  std::string Name;
  std::string Image;  // without the file-domain prefix
  std::int64_t TeamId = 0;
  std::string FileType;  // "image", "audio", "pdf" or empty
};

struct TeamAnswer {
  std::int64_t TeamId = 0;
  std::string QuestionCode;
  std::string Text;
  std::optional<std::int32_t> Score;  // absent until scored
};

// Named errors of the stores, recognised with Is() also when wrapped.
inline const Error ErrUserNotFound = Error::New("Пользователь не найден", Code::kNotFound);
inline const Error ErrUserExists = Error::New("Username или email уже используется", Code::kAlreadyExists);
inline const Error ErrNoAgreements = Error::New("Не переданы записи об акцепте соглашений", Code::kInvalidArgument);
inline const Error ErrScenarioNotFound = Error::New("Сценарий не найден", Code::kNotFound);
inline const Error ErrGameNotFound = Error::New("Игра не найдена", Code::kNotFound);
inline const Error ErrTeamNotFound = Error::New("Команда не найдена", Code::kNotFound);
inline const Error ErrActionsNotFound = Error::New("Ход не найден", Code::kNotFound);
inline const Error ErrApplicationNotFound = Error::New("Улика не найдена", Code::kNotFound);

}  // namespace quillmoor::repos
