// What a caller may store, and how long the lists that grow with other people's data may get.
// Texts, names and codes are measured in characters (Unicode code points, as a person counts
// them; a byte that is not UTF-8 counts as one); a whole story and a stored file's key in bytes,
// since those are bounds of the wire and of the object store. The numbers are far above what a
// real game or scenario uses (a place's text is a few thousand characters, a code a word), so
// only a caller that means harm meets them. They apply to writes only: a row stored before
// stays readable as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::limits {

// ---- fields, in characters ----

// A place, door or question code, and a team's move (what a team types).
inline constexpr std::size_t kCodeChars = 256;
// Titles and names: scenario, place, door, key, evidence, game, team, account.
inline constexpr std::size_t kNameChars = 1'000;
// Descriptions of scenarios and games, which every list of them carries.
inline constexpr std::size_t kDescriptionChars = 10'000;
// A story's texts: a place's, the introduction's, a question's and its reference answer.
inline constexpr std::size_t kTextChars = 100'000;
// A team's answer to one question.
inline constexpr std::size_t kAnswerChars = 10'000;
// A file reference of a story or a cover (a storage name or an http(s) address).
inline constexpr std::size_t kFileReferenceChars = 2'048;
// An uploaded file's name. Its transliteration, the first part of the stored key, is cut where
// the key would pass kFileKeyBytes.
inline constexpr std::size_t kFileNameChars = 200;

// ---- wholes, in bytes and counts ----

// A story's stored JSON text.
inline constexpr std::size_t kStoryBytes = 8u << 20;
// An e-mail address: what RFC 5321 allows (a longer one is no address).
inline constexpr std::size_t kEmailBytes = 254;
// A stored file's key. S3 allows 1,024 bytes, but the stores that keep objects as files (MinIO,
// RustFS, s3rver) refuse a path part longer than 255 bytes, less the suffixes some add for their
// own files (s3rver: 22), and a key here is one part.
inline constexpr std::size_t kFileKeyBytes = 200;
// Moves one team may make.
inline constexpr std::size_t kTeamMoves = 10'000;
// The texts a team's told story holds after a move (it repeats a place for every move there);
// half the 65 MiB message limit, so that the story answer always fits.
inline constexpr std::size_t kToldStoryBytes = 32u << 20;

// ---- lists, newest first ----
// Each is chosen so that the list at every field's limit (4 bytes a character at worst) stays
// well under the 65 MiB message limit.

// Public scenarios, and one author's scenarios: a row at its limits is about 60 KB, 200 rows
// about 12 MB.
inline constexpr std::int64_t kScenarioListRows = 200;
// Games: a row at its limits is about 44 KB, 500 rows about 22 MB.
inline constexpr std::int64_t kGameListRows = 500;
// Teams of one game, and accounts: a row at its limits is about 5 KB, 1,000 rows about 5 MB
// (what a game's teams carry beside their rows is bounded per team, below).
inline constexpr std::int64_t kTeamListRows = 1'000;
inline constexpr std::int64_t kUserListRows = 1'000;

// ---- a game's teams and what each of them carries ----
// The organiser's game view and answer sheet hold every team of the game, and a team is other
// people: so a game takes a number of teams, and each team a budget of what those two answers
// show of it, chosen so that both answers stay under half the message limit (checked below).
// A real game has up to some fifty teams, ten questions, answers of a few sentences and a few
// dozen pieces of evidence.

// Teams one game may have (AddTeam); no more than its list shows, so a full game is listed whole.
inline constexpr std::size_t kGameTeams = 250;
// Case questions of one story.
inline constexpr std::size_t kStoryQuestions = 50;
// The bytes (UTF-8, as they travel) of all of a team's stored answers together.
inline constexpr std::size_t kTeamAnswerBytes = 40u << 10;
// The evidence a team has earned and not yet been handed, as the game view shows it: each
// row's name, file reference, the file domain put in front of it and file type, in bytes, and
// kEvidenceRowBytes of framing a row.
inline constexpr std::size_t kTeamEvidenceBytes = 128u << 10;
inline constexpr std::size_t kEvidenceRowBytes = 32;

namespace internal {
// A list at every field's limit, four bytes a character and a little for ids, times and
// framing, stays under half of the 65 MiB message limit.
inline constexpr std::size_t kHalfMessage = 65u << 19;
inline constexpr std::size_t kRowOverhead = 256;
static_assert(kScenarioListRows * (4 * (2 * kNameChars + kDescriptionChars + kFileReferenceChars) + kRowOverhead) <
              kHalfMessage);
static_assert(kGameListRows * (4 * (kNameChars + kDescriptionChars) + kRowOverhead) < kHalfMessage);
static_assert(kTeamListRows * (4 * kNameChars + kRowOverhead) < kHalfMessage);
static_assert(kUserListRows * (4 * kNameChars + kEmailBytes + kRowOverhead) < kHalfMessage);

// A team's row: its name, password, status, counts and framing.
inline constexpr std::size_t kTeamRowBytes = 4 * kNameChars + kRowOverhead;
static_assert(kGameTeams <= static_cast<std::size_t>(kTeamListRows));
// The game view: the game and its scenario (both descriptions whole, the cover's reference behind
// a file domain as long again, the author's account), then every team with the evidence it
// still awaits. 109,150 + 250 × 135,328 = 33,941,150 bytes.
inline constexpr std::size_t kGameHeadBytes =
    4 * (3 * kNameChars + 2 * kDescriptionChars + 2 * kFileReferenceChars) + kEmailBytes + 2 * kRowOverhead;
static_assert(kGameHeadBytes + kGameTeams * (kTeamRowBytes + kTeamEvidenceBytes) < kHalfMessage);
// The answer sheet: the questions with their reference answers (at most the story, plus a
// question's framing), then every team with one entry per question (the question's code, a
// score and framing) and its answers. 8,390,208 + 250 × 98,016 = 32,894,208 bytes.
inline constexpr std::size_t kSheetEntryBytes = 4 * kCodeChars + 32;
static_assert(kStoryBytes + kStoryQuestions * 32 +
                  kGameTeams * (kTeamRowBytes + kStoryQuestions * kSheetEntryBytes + kTeamAnswerBytes) <
              kHalfMessage);
// The limit applies to the binary message, where a character is at most four bytes. A stored
// text may hold control characters (answers and team names are stored as sent), which JSON
// writes as six bytes for one (a backslash, "u" and four hex digits); so an answer's JSON is at
// most 6/4 of these figures, under three quarters of the limit (the JSON body has no limit).
static_assert(kHalfMessage / 4 * 6 < 2 * kHalfMessage);
}  // namespace internal

// The number of characters of text, counting at most up to stop (so a long text costs no more
// than stop + 1 characters' worth of reading).
std::size_t CountChars(std::string_view text, std::size_t stop);
// Whether text has at most max characters.
inline bool FitsChars(std::string_view text, std::size_t max) {
  // A character is at least one byte and at most four.
  if (text.size() <= max) return true;
  if (text.size() > 4 * max) return false;
  return CountChars(text, max + 1) <= max;
}

// Success when text has at most max characters, else tooLong.
Result<void> CheckChars(std::string_view text, std::size_t max, const Error& tooLong);

// The text of a refusal: what (a field, capitalised) is longer than chars characters.
std::string TooLongText(std::string_view what, std::size_t chars);
// That refusal as an error of the caller's argument, for a service's named errors.
Error TooLong(std::string_view what, std::size_t chars);

}  // namespace quillmoor::limits
