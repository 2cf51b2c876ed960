// The storyteller: what a team has uncovered, told afresh from the scenario's story and every
// code the team has typed. It keeps nothing between calls.
//
//   moves ──ClearCode──▶ place index ──▶ per move: door use, keys, resolve, entry
//
// Codes match places after normalisation (ClearCode); everything about doors compares codes
// byte for byte. One telling costs time linear in the story's size plus the moves (plus the
// told entries): each place code and each move is normalised once.
#pragma once

#include <span>
#include <string>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"

namespace quillmoor::storytelling {

class IStory {
 public:
  virtual ~IStory() = default;
  // The team's view: the introduction and question texts cleaned of markers, questions
  // without answers, and one place entry per code in codes (oldest first). The result is a
  // new value; scenario is only read.
  virtual story::Story GetStory(const story::Story& scenario, std::span<const std::string> codes) const = 0;
};

// Holds no state of its own; safe to share between threads. cleaner must outlive it.
class Story final : public IStory {
 public:
  explicit Story(const cleaner::ICleaner& cleaner) : cleaner_(cleaner) {}
  story::Story GetStory(const story::Story& scenario, std::span<const std::string> codes) const override;

 private:
  const cleaner::ICleaner& cleaner_;
};

}  // namespace quillmoor::storytelling
