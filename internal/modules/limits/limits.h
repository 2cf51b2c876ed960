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
// (a team's evidence still to hand over, in the full game view, is bounded by the story).
inline constexpr std::int64_t kTeamListRows = 1'000;
inline constexpr std::int64_t kUserListRows = 1'000;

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
