#include "internal/modules/storytelling/storytelling.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmoor::storytelling {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kNotFoundName = "Не найдено";
constexpr std::string_view kNotFoundText = "Такой точки не существует.";
// Places with more doors than this get a hashed door set on first use.
constexpr std::size_t kDoorScanLimit = 8;

// One telling. Every view it keeps points into the scenario, which outlives it.
class Telling {
 public:
  Telling(const cleaner::ICleaner& cleaner, const story::Story& scenario)
      : cleaner_(cleaner), places_(scenario.Places), state_(places_.size()) {
    index_.reserve(places_.size());
    std::size_t doors = 0, keys = 0, applications = 0;
    for (std::size_t i = 0; i < places_.size(); ++i) {
      index_.try_emplace(cleaner_.ClearCode(places_[i].Code), i);
      doors += places_[i].Doors.size();
      keys += places_[i].Keys.size();
      applications += places_[i].Applications.size();
    }
    // Sized once for the whole story, so that no set rehashes while the moves are told.
    codesWithUseActions_.reserve(places_.size());
    codesHidden_.reserve(doors);
    keys_.reserve(keys);
    givenApplications_.reserve(applications);
  }

  std::vector<story::Place> Tell(std::span<const std::string> codes) {
    std::vector<std::size_t> found(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) found[i] = findPlace(codes[i]);

    std::vector<story::Place> told;
    told.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::size_t prev = i > 0 ? found[i - 1] : kNone;
      const std::size_t current = found[i];
      const std::size_t next = i + 1 < codes.size() ? found[i + 1] : kNone;
      if (current != kNone && next != kNone && HasDoor(current, places_[next].Code)) {
        UseDoor(current, places_[next].Code);
      }
      if (current != kNone) TakeKeys(current);
      const std::size_t result = findResultPlace(codes[i], prev, current);
      told.push_back(result != kNone ? mapPlace(result, next) : buildNotFoundPlace(codes[i]));
    }
    return told;
  }

 private:
  struct PlaceState {
    bool keys_taken = false;
    // Door use: 0 never; 1 only towards used_code (every other door closed); 2 towards two
    // different codes, so every door of the place is closed.
    int use = 0;
    std::string_view used_code;
    std::unique_ptr<std::unordered_set<std::string_view>> doors;
  };

  // The first place, in stored order, whose normalised code equals the normalised code.
  std::size_t findPlace(std::string_view code) const {
    const auto it = index_.find(cleaner_.ClearCode(code));
    return it == index_.end() ? kNone : it->second;
  }

  // current is findPlace(code): the stored order already picked the first match, so a hidden
  // first match is not passed over for a later one.
  std::size_t findResultPlace(std::string_view code, std::size_t prev, std::size_t current) {
    if (codesHidden_.contains(code) || current == kNone) return kNone;
    if (places_[current].Hidden && (prev == kNone || !HasDoor(prev, code))) return kNone;
    return current;
  }

  bool HasDoor(std::size_t place, std::string_view code) {
    const auto& doors = places_[place].Doors;
    if (doors.size() <= kDoorScanLimit) {
      for (const story::Door& d : doors) {
        if (d.Code == code) return true;
      }
      return false;
    }
    auto& set = state_[place].doors;
    if (!set) {
      set = std::make_unique<std::unordered_set<std::string_view>>();
      set->reserve(doors.size());
      for (const story::Door& d : doors) set->insert(d.Code);
    }
    return set->contains(code);
  }

  // Going through the door towards code closes every other door of the place. Closing is a
  // union, so only the first use and the first use towards another code add anything.
  void UseDoor(std::size_t place, std::string_view code) {
    PlaceState& st = state_[place];
    if (st.use == 0) {
      codesWithUseActions_.insert(places_[place].Code);
      for (const story::Door& d : places_[place].Doors) {
        if (d.Code != code) codesHidden_.insert(d.Code);
      }
      st.use = 1;
      st.used_code = code;
    } else if (st.use == 1 && code != st.used_code) {
      codesHidden_.insert(st.used_code);
      st.use = 2;
    }
  }

  // Keys are a set: a place gives nothing new the second time.
  void TakeKeys(std::size_t place) {
    PlaceState& st = state_[place];
    if (st.keys_taken) return;
    for (const story::Key& k : places_[place].Keys) keys_.insert(k.Name);
    st.keys_taken = true;
  }

  story::Place mapPlace(std::size_t index, std::size_t next) {
    const story::Place& place = places_[index];
    story::Place entry;
    entry.Code = place.Code;
    entry.Name = place.Name;
    entry.Text = cleaner_.ClearText(place.Text);
    entry.Image = place.Image;
    std::size_t first_given = given_.size();
    for (const story::Application& a : place.Applications) {
      if (givenApplications_.contains(a.Name)) continue;
      entry.Applications.push_back({cleaner_.ClearText(a.Name), a.Image, a.FileType});
      given_.push_back(a.Name);
    }
    // Marked only after the whole entry: two items of one place with one name both show.
    for (; first_given < given_.size(); ++first_given) givenApplications_.insert(given_[first_given]);
    // With a following place only a door towards it could pass, and such a door has already
    // put this place among the used ones: a listed door means the next move led nowhere.
    if (next == kNone && !codesWithUseActions_.contains(place.Code)) {
      for (const story::Door& d : place.Doors) {
        if (HasKeys(d)) entry.Doors.push_back({d.Code, d.Name, {}});
      }
    }
    return entry;
  }

  bool HasKeys(const story::Door& door) const {
    for (const story::Key& k : door.Keys) {
      if (!keys_.contains(k.Name)) return false;
    }
    return true;
  }

  static story::Place buildNotFoundPlace(std::string_view code) {
    story::Place entry;
    entry.Code = code;
    entry.Name = kNotFoundName;
    entry.Text = kNotFoundText;
    return entry;
  }

  const cleaner::ICleaner& cleaner_;
  const std::vector<story::Place>& places_;
  std::unordered_map<std::string, std::size_t> index_;  // normalised code -> first place
  std::vector<PlaceState> state_;
  std::unordered_set<std::string_view> keys_;
  std::unordered_set<std::string_view> codesWithUseActions_;
  std::unordered_set<std::string_view> codesHidden_;
  // Stored names of the evidence already told, so that markers in a name cannot make it
  // repeat at every visit.
  std::unordered_set<std::string_view> givenApplications_;
  std::vector<std::string_view> given_;
};

}  // namespace

story::Story Story::GetStory(const story::Story& scenario, std::span<const std::string> codes) const {
  story::Story view;
  if (scenario.Introduction) {
    view.Introduction = story::Introduction{cleaner_.ClearText(scenario.Introduction->Text), scenario.Introduction->Audio};
  }
  view.Questions.reserve(scenario.Questions.size());
  for (const story::Question& q : scenario.Questions) view.Questions.push_back({q.Code, cleaner_.ClearText(q.Text), {}});
  if (!codes.empty()) view.Places = Telling(cleaner_, scenario).Tell(codes);
  return view;
}

}  // namespace quillmoor::storytelling
