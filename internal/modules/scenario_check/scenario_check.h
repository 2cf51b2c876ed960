// The scenario check: what an author should fix before a team gets stuck in the middle of a game.
// It explores a story under the storyteller's own rules (the same code normalisation, the same
// door and key rules) from what a team knows at the start (the codes of the places that are not
// hidden) and what it learns on the way (the stored codes of the places its views show and the
// doors they list), and reports what no team can ever reach, see or use. A team can undo moves,
// so every verdict is about any list of codes it can type, not about one game's path. Pure: no
// I/O; files are looked up through the caller's function. Time near linear in the story's size.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"

namespace quillmoor::scenario_check {

enum class FindingKind {
  kEmptyStory,          // no places at all
  kDuplicateCode,       // a place whose normalised code an earlier place already has
  kUnreachablePlace,    // no move list reveals the place
  kDoorToNowhere,       // a door whose code matches no place
  kNeedlessDoor,        // a door to a place that is not hidden: typing its code is enough
  kMissingKey,          // a key on a door that no code a team can type hands over (a hidden
                        // place hands its keys over even when typed directly and refused)
  kUnlistableDoor,      // a door of a reachable place that no view can ever list
  kMissingFile,         // an image, evidence or audio file that is not in the store
  kUnansweredQuestion,  // a question without the author's answer
};

// The stable name of a kind as clients see it, such as "unreachable_place".
std::string_view KindName(FindingKind kind);

struct Finding {
  FindingKind kind;
  std::string code;     // the place's code; the question's for kUnansweredQuestion; empty for the story
  std::string message;  // for the author, in Russian
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Whether a stored file reference names an object in the store. Asked only for storage names
// (never for "http://" or "https://" addresses), once per distinct name.
using FileExists = std::function<bool(std::string_view storage_name)>;

class IScenarioChecker {
 public:
  virtual ~IScenarioChecker() = default;
  // The findings for a stored story (file references are storage names): story-level ones
  // first, then those of each place in the story's order (its own, then its doors' in order,
  // then its files'), then those of the questions. A place after another of the same code gets
  // only kDuplicateCode and its files: it is never entered, so its doors never matter. The
  // doors of an unreachable place are checked only for where they lead (kDoorToNowhere,
  // kNeedlessDoor); keys and listing are told only where a team can stand. Files are checked
  // only when files is set.
  virtual std::vector<Finding> Check(const story::Story& story, const FileExists* files) const = 0;
};

// Holds no state of its own; safe to share between threads. cleaner must outlive it.
class ScenarioChecker final : public IScenarioChecker {
 public:
  explicit ScenarioChecker(const cleaner::ICleaner& cleaner) : cleaner_(cleaner) {}
  std::vector<Finding> Check(const story::Story& story, const FileExists* files) const override;

 private:
  const cleaner::ICleaner& cleaner_;
};

}  // namespace quillmoor::scenario_check
