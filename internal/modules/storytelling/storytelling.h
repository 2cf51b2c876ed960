// The storyteller: what a team has uncovered, told from the scenario's story and every code the
// team has typed.
//
//   moves ──ClearCode──▶ place index ──▶ per move: door use, keys, resolve, entry
//
// Codes match places after normalisation (ClearCode); everything about doors compares codes
// byte for byte. One telling costs time linear in the story's size plus the moves (plus the
// told entries): each place code and each move is normalised once.
//
// A move's entry depends on the move after it (which door was taken, whether doors are listed),
// so a Telling keeps every entry but the last settled, and the last one told as if no move
// followed; the next move settles it and tells the new one the same way. Carrying a telling on
// therefore gives exactly what telling all the moves afresh gives, at a cost per move that does
// not grow with the moves before it.
//
// A settled entry never changes, so a telling also keeps each settled entry written in the forms
// its readers ask for (an API's JSON, say): a read hands on those bytes instead of copying,
// mapping and encoding every entry again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"
#include "internal/platform/shared_text.h"

namespace quillmoor::storytelling {

// A form that told entries are written in, the items of a list in some reader's text. The same
// entry always gives the same bytes. A form is known by its address, so each one is a single
// object that lives as long as the program.
class EntryForm {
 public:
  virtual ~EntryForm() = default;
  // Appends entry; false when it has no text in this form (a string that is not UTF-8, say).
  [[nodiscard]] virtual bool Write(const story::Place& entry, std::string& out) const = 0;
  // Written between two entries.
  virtual std::string_view Separator() const = 0;
};

// One team's telling of one scenario, carried on move by move. Not safe for concurrent use;
// keeps the scenario (and the cleaner, which must outlive it).
class Telling {
 public:
  Telling(const cleaner::ICleaner& cleaner, std::shared_ptr<const story::Story> scenario);
  ~Telling();
  Telling(const Telling&) = delete;
  Telling& operator=(const Telling&) = delete;

  // One more move, the code as typed.
  void Add(std::string code);
  // The moves told, oldest first.
  std::span<const std::string> Codes() const;
  // The scenario told from: the very object given, so a caller can tell whether it is current.
  const std::shared_ptr<const story::Story>& Scenario() const;
  // The last move's entry; nullptr before the first move.
  const story::Place* Last() const;
  // Bytes of the texts the view holds (codes, names, texts, files), without any framing.
  std::size_t TextBytes() const;
  // What the kept written entries weigh on top of TextBytes.
  std::size_t WrittenBytes() const;
  // The team's view of the moves so far, as IStory::GetStory gives it.
  story::Story View() const;
  // The view without its places: the introduction and the questions.
  story::Story Head() const;
  // The view's places in form, separated by its separator: the settled ones as kept (written
  // on first use), the last written afresh. Nothing when an entry has no text in form.
  std::optional<SharedText> Written(const EntryForm& form);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class IStory {
 public:
  virtual ~IStory() = default;
  // The team's view: the introduction and question texts cleaned of markers, questions
  // without answers, and one place entry per code in codes (oldest first). The result is a
  // new value; scenario is only read.
  virtual story::Story GetStory(const story::Story& scenario, std::span<const std::string> codes) const = 0;
  // A telling of scenario with no moves yet, to be carried on with Telling::Add.
  virtual std::unique_ptr<Telling> Begin(std::shared_ptr<const story::Story> scenario) const = 0;
};

// Holds no state of its own; safe to share between threads. cleaner must outlive it.
class Story final : public IStory {
 public:
  explicit Story(const cleaner::ICleaner& cleaner) : cleaner_(cleaner) {}
  story::Story GetStory(const story::Story& scenario, std::span<const std::string> codes) const override;
  std::unique_ptr<Telling> Begin(std::shared_ptr<const story::Story> scenario) const override;

 private:
  const cleaner::ICleaner& cleaner_;
};

}  // namespace quillmoor::storytelling
