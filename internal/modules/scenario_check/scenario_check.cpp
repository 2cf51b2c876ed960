#include "internal/modules/scenario_check/scenario_check.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/text.h"

namespace quillmoor::scenario_check {

namespace {

using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();
// Places with more doors than this get a hashed door set for the exact-code test.
constexpr std::size_t kDoorScanLimit = 8;

// Whether keys[k] names a key that an earlier key of the list names too.
bool Repeats(const std::vector<story::Key>& keys, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    if (keys[j].Name == keys[k].Name) return true;
  }
  return false;
}

// What a team can learn and reach, explored to a fixed point.
//
// A team can undo moves, so it can type any list of codes it knows, and any code that matches
// no place (a separator). A separator between two moves avoids every door use, since a door is
// used only when the next move resolves to a place; so a team can first type every code it
// knows, each followed by a separator, and hold the keys of every place those codes resolve to
// (hidden or not, refused or not) with no door closed. After that:
//   - a place that is not hidden and first of its normalised code is revealed by its code;
//   - a hidden place P (first of its code) is revealed by [a, b] where Q = findPlace(a) has a
//     door whose code is exactly b and findPlace(b) is P, unless going through Q's door to P
//     closes b: Q has a door whose code is P's code byte for byte and b differs from it;
//   - the doors of a revealed place are listed, each when its keys are held, if the place can
//     be revealed on the last move without having gone through a door of its own (which only
//     the door use Q = P, towards P's own exact code, does).
// Anything longer only adds door uses and so closed codes. The team learns the stored code of
// every revealed place and the code of every listed door, and the exploration goes on until
// it learns nothing more. Every step is monotone, so the order of the work does not matter.
class Exploration {
 public:
  Exploration(const cleaner::ICleaner& cleaner, const std::vector<story::Place>& places)
      : places_(places),
        class_of_(places.size()),
        revealed_(places.size()),
        listable_(places.size()),
        class_known_(places.size()) {
    classes_.reserve(places.size());
    for (Index i = 0; i < places.size(); ++i) {
      class_of_[i] = classes_.try_emplace(cleaner.ClearCode(places[i].Code), i).first->second;
    }
    door_start_.reserve(places.size() + 1);
    for (Index i = 0; i < places.size(); ++i) {
      door_start_.push_back(static_cast<Index>(door_place_.size()));
      for (const story::Door& d : places[i].Doors) {
        door_place_.push_back(i);
        target_.push_back(Find(cleaner.ClearCode(d.Code)));
      }
    }
    door_start_.push_back(static_cast<Index>(door_place_.size()));
    // Sized once, so that no table rehashes during the exploration.
    doors_by_code_.reserve(door_place_.size());
    known_.reserve(places.size() + door_place_.size());
    closed_.assign(door_place_.size(), false);
    self_door_.assign(places.size(), false);
    led_to_.assign(places.size(), false);
    missing_.assign(door_place_.size(), 0);
    for (Index q = 0; q < places.size(); ++q) {
      if (!IsFirst(q)) continue;  // findPlace never gives it, so its doors are never used
      const DoorCodes codes(places[q].Doors);
      self_door_[q] = codes.Has(places[q].Code);
      for (Index d = door_start_[q]; d < door_start_[q + 1]; ++d) {
        const std::string_view code = Door(d).Code;
        doors_by_code_[code].push_back(d);
        if (target_[d] != kNone) led_to_[target_[d]] = true;
        if (target_[d] != kNone) closed_[d] = code != places[target_[d]].Code && codes.Has(places[target_[d]].Code);
      }
    }
  }

  void Run() {
    for (Index i = 0; i < places_.size(); ++i) {
      if (places_[i].Hidden) continue;
      if (IsFirst(i)) Reveal(i, true);
      Learn(places_[i].Code, class_of_[i]);
    }
    while (!pending_.empty()) {
      const auto [code, cls] = pending_.back();
      pending_.pop_back();
      if (cls != kNone && !class_known_[cls]) {
        class_known_[cls] = true;
        for (const story::Key& k : places_[cls].Keys) GainKey(k.Name);
        for (Index d = door_start_[cls]; d < door_start_[cls + 1]; ++d) {
          if (known_.contains(Door(d).Code)) UseDoor(d);
        }
      }
      if (const auto it = doors_by_code_.find(code); it != doors_by_code_.end()) {
        for (const Index d : it->second) {
          if (class_known_[door_place_[d]]) UseDoor(d);
        }
      }
    }
  }

  // The first place of the normalised code, or kNone.
  Index Find(const std::string& normalised) const {
    const auto it = classes_.find(normalised);
    return it == classes_.end() ? kNone : it->second;
  }
  bool IsFirst(Index place) const { return class_of_[place] == place; }
  Index FirstOf(Index place) const { return class_of_[place]; }
  bool Revealed(Index place) const { return revealed_[place]; }
  // Whether a door of a place that findPlace gives leads to the place.
  bool DoorLeadsTo(Index place) const { return led_to_[place]; }
  bool Listable(Index place) const { return listable_[place]; }
  Index DoorStart(Index place) const { return door_start_[place]; }
  Index Target(Index door) const { return target_[door]; }
  bool Held(std::string_view key) const { return keys_.contains(key); }

 private:
  // The exact door codes of one place.
  class DoorCodes {
   public:
    explicit DoorCodes(const std::vector<story::Door>& doors) : doors_(doors) {
      if (doors.size() > kDoorScanLimit) {
        set_.reserve(doors.size());
        for (const story::Door& d : doors) set_.insert(d.Code);
      }
    }
    bool Has(std::string_view code) const {
      if (doors_.size() > kDoorScanLimit) return set_.contains(code);
      for (const story::Door& d : doors_) {
        if (d.Code == code) return true;
      }
      return false;
    }

   private:
    const std::vector<story::Door>& doors_;
    std::unordered_set<std::string_view> set_;
  };

  const story::Door& Door(Index d) const { return places_[door_place_[d]].Doors[d - door_start_[door_place_[d]]]; }

  void Learn(std::string_view code, Index cls) {
    if (known_.insert(code).second) pending_.emplace_back(code, cls);
  }

  // Door d's place Q is typed (its code is known) and so is the door's code b.
  void UseDoor(Index d) {
    const Index p = target_[d];
    if (p == kNone || !places_[p].Hidden || closed_[d]) return;
    // Q = P towards P's own exact code marks P as gone through, so its doors are not listed.
    Reveal(p, !(door_place_[d] == p && self_door_[p]));
  }

  void Reveal(Index p, bool listable) {
    if (!revealed_[p]) {
      revealed_[p] = true;
      Learn(places_[p].Code, p);
    }
    if (!listable || listable_[p]) return;
    listable_[p] = true;
    for (Index d = door_start_[p]; d < door_start_[p + 1]; ++d) {
      const std::vector<story::Key>& keys = Door(d).Keys;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys_.contains(keys[k].Name) || Repeats(keys, k)) continue;
        ++missing_[d];
        waiting_[keys[k].Name].push_back(d);
      }
      if (missing_[d] == 0) Learn(Door(d).Code, target_[d]);
    }
  }

  void GainKey(std::string_view name) {
    if (!keys_.insert(name).second) return;
    const auto it = waiting_.find(name);
    if (it == waiting_.end()) return;
    for (const Index d : it->second) {
      if (--missing_[d] == 0) Learn(Door(d).Code, target_[d]);
    }
    waiting_.erase(it);
  }

  const std::vector<story::Place>& places_;
  std::unordered_map<std::string, Index> classes_;  // normalised code -> first place
  std::vector<Index> class_of_;                     // place -> first place of its code
  std::vector<Index> door_start_;                   // place -> its first door's number
  std::vector<Index> door_place_;                   // door -> its place
  std::vector<Index> target_;                       // door -> findPlace of its code
  std::vector<bool> closed_;                        // door -> going through it closes its code
  std::vector<Index> missing_;                      // door -> keys still missing once listable
  std::vector<bool> self_door_;                     // first place -> has a door of its exact code
  std::unordered_map<std::string_view, std::vector<Index>> doors_by_code_;  // doors of first places
  std::vector<bool> led_to_;  // place -> a door of a first place leads to it
  std::vector<bool> revealed_, listable_, class_known_;
  std::unordered_set<std::string_view> known_;                        // exact codes the team can type
  std::unordered_set<std::string_view> keys_;                         // keys the team can hold
  std::unordered_map<std::string_view, std::vector<Index>> waiting_;  // key -> listable doors it opens
  std::vector<std::pair<std::string_view, Index>> pending_;           // learned codes, with findPlace
};

std::string InQuotes(std::string_view s) { return "«" + std::string(s) + "»"; }

class Report {
 public:
  explicit Report(const FileExists* files) : files_(files) {}

  void Add(FindingKind kind, std::string_view code, std::string message) {
    out_.push_back(Finding{kind, std::string(code), std::move(message)});
  }

  // A stored file that the store lacks; what says whose file it is ("изображения точки «A»").
  void File(std::string_view code, std::string_view name, const std::string& what) {
    if (files_ == nullptr || name.empty() || StartsWithFold(name, "http://") || StartsWithFold(name, "https://")) {
      return;
    }
    auto [it, fresh] = exists_.try_emplace(name, true);
    if (fresh) it->second = (*files_)(name);
    if (!it->second) {
      Add(FindingKind::kMissingFile, code, "Файл " + InQuotes(name) + " " + what + " не найден в хранилище.");
    }
  }

  std::vector<Finding> Take() { return std::move(out_); }

 private:
  const FileExists* files_;
  std::unordered_map<std::string_view, bool> exists_;
  std::vector<Finding> out_;
};

std::string DoorOf(const story::Door& door, const story::Place& place) {
  return "Дверь " + InQuotes(door.Code) + " точки " + InQuotes(place.Code);
}

}  // namespace

std::string_view KindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kEmptyStory:
      return "empty_story";
    case FindingKind::kDuplicateCode:
      return "duplicate_code";
    case FindingKind::kUnreachablePlace:
      return "unreachable_place";
    case FindingKind::kDoorToNowhere:
      return "door_to_nowhere";
    case FindingKind::kNeedlessDoor:
      return "needless_door";
    case FindingKind::kMissingKey:
      return "missing_key";
    case FindingKind::kUnlistableDoor:
      return "unlistable_door";
    case FindingKind::kMissingFile:
      return "missing_file";
    case FindingKind::kUnansweredQuestion:
      return "unanswered_question";
  }
  return "unknown";
}

std::vector<Finding> ScenarioChecker::Check(const story::Story& story, const FileExists* files) const {
  const std::vector<story::Place>& places = story.Places;
  Report report(files);
  if (places.empty()) report.Add(FindingKind::kEmptyStory, "", "В сюжете нет ни одной точки.");
  if (story.Introduction) report.File("", story.Introduction->Audio, "аудио вступления");

  Exploration ex(cleaner_, places);
  ex.Run();
  for (Index i = 0; i < places.size(); ++i) {
    const story::Place& place = places[i];
    const bool first = ex.IsFirst(i);
    if (!first) {
      report.Add(FindingKind::kDuplicateCode, place.Code,
                 "Код точки " + InQuotes(place.Code) + " совпадает с кодом точки " +
                     InQuotes(places[ex.FirstOf(i)].Code) +
                     " выше по списку: по этому коду команда всегда попадает в первую из них.");
    } else if (!ex.Revealed(i)) {
      // only a hidden place can be out of reach
      report.Add(FindingKind::kUnreachablePlace, place.Code,
                 "Скрытая точка " + InQuotes(place.Code) + " недостижима: " +
                     (ex.DoorLeadsTo(i) ? "команда не может пройти ни через одну из дверей к ней."
                                        : "к ней не ведёт ни одна дверь."));
    }
    // A later place of the same code is never entered, so its doors never matter; what a team
    // can hold or see is told only for the doors of places it can stand in.
    for (std::size_t j = 0; first && j < place.Doors.size(); ++j) {
      const story::Door& door = place.Doors[j];
      const Index d = ex.DoorStart(i) + static_cast<Index>(j);
      const Index target = ex.Target(d);
      if (target == kNone) {
        report.Add(FindingKind::kDoorToNowhere, place.Code,
                   DoorOf(door, place) + " никуда не ведёт: точки с таким кодом нет.");
      } else if (!places[target].Hidden) {
        report.Add(FindingKind::kNeedlessDoor, place.Code,
                   DoorOf(door, place) + " не нужна: точка " + InQuotes(places[target].Code) +
                       " не скрыта, в неё входят, просто набрав код.");
      }
      if (!ex.Revealed(i)) continue;
      std::string lacking;
      std::size_t lacking_count = 0;
      for (std::size_t k = 0; k < door.Keys.size(); ++k) {
        const std::string& key = door.Keys[k].Name;
        if (Repeats(door.Keys, k) || ex.Held(key)) continue;
        report.Add(FindingKind::kMissingKey, place.Code,
                   "Ключ " + InQuotes(key) + " двери " + InQuotes(door.Code) + " точки " + InQuotes(place.Code) +
                       " не даёт ни одна точка, в которую может попасть команда.");
        lacking += (lacking.empty() ? "" : ", ") + InQuotes(key);
        ++lacking_count;
      }
      if (!ex.Listable(i)) {
        report.Add(FindingKind::kUnlistableDoor, place.Code,
                   DoorOf(door, place) + " никогда не будет показана: точка " + InQuotes(place.Code) +
                       " открывается только через свою же дверь " + InQuotes(place.Code) +
                       ", а после этого её двери не показываются.");
      } else if (!lacking.empty()) {
        report.Add(FindingKind::kUnlistableDoor, place.Code,
                   DoorOf(door, place) + " никогда не будет показана: команде не получить " +
                       (lacking_count == 1 ? "ключ " : "ключи ") + lacking + ".");
      }
    }
    report.File(place.Code, place.Image, "изображения точки " + InQuotes(place.Code));
    for (const story::Application& a : place.Applications) {
      report.File(place.Code, a.Image, "улики " + InQuotes(a.Name) + " точки " + InQuotes(place.Code));
    }
  }
  for (const story::Question& q : story.Questions) {
    if (string_tools::utf8::Trim(q.Answer).empty()) {
      report.Add(FindingKind::kUnansweredQuestion, q.Code, "У вопроса " + InQuotes(q.Code) + " нет ответа автора.");
    }
  }
  return report.Take();
}

}  // namespace quillmoor::scenario_check
