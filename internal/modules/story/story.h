// The story of a scenario: places a team enters by typing codes, doors between them, keys,
// evidence and case questions. One value type serves the stored story, the author's view, a
// team's told story and the archive document; values own everything they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"

namespace quillmoor::story {

struct Key {
  std::string Name;  // keys are identified by name alone
  bool operator==(const Key&) const = default;
};

// A way from a place to the place whose Code equals this Code byte for byte. It is shown only
// to a team holding every key in Keys.
struct Door {
  std::string Code;
  std::string Name;
  std::vector<Key> Keys;
  bool operator==(const Door&) const = default;
};

// A piece of evidence attached to a place.
struct Application {
  std::string Name;
  std::string Image;     // file reference
  std::string FileType;  // "image", "audio", "pdf" or empty
  bool operator==(const Application&) const = default;
};

struct Place {
  std::string Code;  // what a team types to visit the place
  std::string Name;
  std::string Text;
  std::string Image;    // file reference, may be empty
  bool Hidden = false;  // entered only through a door of the place visited just before
  std::vector<Application> Applications;
  std::vector<Door> Doors;
  std::vector<Key> Keys;  // given to a team that types the code
  bool operator==(const Place&) const = default;
};

struct Introduction {
  std::string Text;
  std::string Audio;  // file reference
  bool operator==(const Introduction&) const = default;
};

struct Question {
  std::string Code;
  std::string Text;
  std::string Answer;  // the author's answer; never in a team's view
  bool operator==(const Question&) const = default;
};

struct Story {
  std::optional<::quillmoor::story::Introduction> Introduction;
  std::vector<Place> Places;  // order matters: a code resolves to the first matching place
  std::vector<Question> Questions;
  bool operator==(const Story&) const = default;
};

// How empty lists that are always written (places, doors, keys) appear: [] in stored stories
// and archives, null in a team's told story.
enum class EmptyLists { kArray, kNull };

// Reads the JSON form. A missing member, null and [] are all an empty list (null in place of a
// string, flag or object means the same as leaving it out); unknown members are ignored; any
// other shape is an error naming the offending member. Never throws.
Result<Story> Parse(std::string_view json);
Result<Story> FromJson(const nlohmann::json& json);
Result<Story> FromJson(const nlohmann::ordered_json& json);

// The JSON form with members in their fixed order; empty introduction audio, evidence file
// types, evidence lists and question lists are left out.
nlohmann::ordered_json ToJson(const Story& story, EmptyLists empty_lists = EmptyLists::kArray);
// Appends the compact text of ToJson(story, empty_lists), byte for byte, written directly (no
// tree); false, and out as it was, when a string is not valid UTF-8.
[[nodiscard]] bool AppendJson(std::string& out, const Story& story, EmptyLists empty_lists = EmptyLists::kArray);
// One place as AppendJson writes it among a story's places; false, and out as it was, on a
// string that is not valid UTF-8.
[[nodiscard]] bool AppendPlaceJson(std::string& out, const Place& place, EmptyLists empty_lists = EmptyLists::kArray);
// AppendJson of head cut where its places' items go: before + the items (each AppendPlaceJson,
// comma-separated, at least one) + after is AppendJson of head with those places. The places of
// head are not written. False, and both as they were, on a string that is not valid UTF-8.
[[nodiscard]] bool AppendJsonAround(std::string& before, std::string& after, const Story& head,
                                    EmptyLists empty_lists = EmptyLists::kArray);
// Compact JSON text. Fails (never throws) only on strings that are not valid UTF-8.
Result<std::string> Serialize(const Story& story, EmptyLists empty_lists = EmptyLists::kArray);

}  // namespace quillmoor::story
