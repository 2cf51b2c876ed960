#include "internal/modules/storytelling/storytelling.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmoor::storytelling {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kNotFoundName = "Не найдено";
constexpr std::string_view kNotFoundText = "Такой точки не существует.";
// Places with more doors than this get a hashed door set on first use.
constexpr std::size_t kDoorScanLimit = 8;
// Written entries are kept in blocks of about this size: a read shares the full ones.
constexpr std::size_t kBlockBytes = 64 << 10;

std::size_t PlaceBytes(const story::Place& p) {
  std::size_t n = p.Code.size() + p.Name.size() + p.Text.size() + p.Image.size();
  for (const story::Application& a : p.Applications) n += a.Name.size() + a.Image.size() + a.FileType.size();
  for (const story::Door& d : p.Doors) {
    n += d.Code.size() + d.Name.size();
    for (const story::Key& k : d.Keys) n += k.Name.size();
  }
  for (const story::Key& k : p.Keys) n += k.Name.size();
  return n;
}

story::Place BuildNotFoundPlace(std::string_view code) {
  story::Place entry;
  entry.Code = code;
  entry.Name = kNotFoundName;
  entry.Text = kNotFoundText;
  return entry;
}

}  // namespace

// Every view it keeps points into the scenario, which it holds.
class Telling::Impl {
 public:
  Impl(const cleaner::ICleaner& cleaner, std::shared_ptr<const story::Story> scenario)
      : cleaner_(cleaner), scenario_(std::move(scenario)), places_(scenario_->Places), state_(places_.size()) {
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
    if (scenario_->Introduction) {
      head_.Introduction =
          story::Introduction{cleaner_.ClearText(scenario_->Introduction->Text), scenario_->Introduction->Audio};
      headBytes_ += head_.Introduction->Text.size() + head_.Introduction->Audio.size();
    }
    head_.Questions.reserve(scenario_->Questions.size());
    for (const story::Question& q : scenario_->Questions) {
      head_.Questions.push_back({q.Code, cleaner_.ClearText(q.Text), {}});
      headBytes_ += q.Code.size() + head_.Questions.back().Text.size();
    }
  }

  // The last move so far is settled now that the one after it is known; the new one is told as
  // the last, which changes nothing that a later move could see.
  void Add(std::string code) {
    const std::size_t found = findPlace(code);
    if (last_) {
      settled_.push_back(tell(codes_.size() - 1, found, true));
      settledBytes_ += PlaceBytes(settled_.back());
    }
    codes_.push_back(std::move(code));
    found_.push_back(found);
    last_ = tell(codes_.size() - 1, kNone, false);
  }

  std::span<const std::string> Codes() const { return codes_; }
  const std::shared_ptr<const story::Story>& Scenario() const { return scenario_; }
  const story::Place* Last() const { return last_ ? &*last_ : nullptr; }
  std::size_t TextBytes() const { return headBytes_ + settledBytes_ + (last_ ? PlaceBytes(*last_) : 0); }

  story::Story View() const {
    story::Story view = head_;
    view.Places.reserve(codes_.size());
    view.Places = settled_;
    if (last_) view.Places.push_back(*last_);
    return view;
  }

  const story::Story& Head() const { return head_; }
  std::size_t WrittenBytes() const { return writtenBytes_; }

  std::optional<SharedText> Written(const EntryForm& form) {
    WrittenForm* w = nullptr;
    for (WrittenForm& f : written_) {
      if (f.form == &form) w = &f;
    }
    if (!w) w = &written_.emplace_back(WrittenForm{.form = &form});
    std::string entry;
    for (; w->entries < settled_.size(); ++w->entries) {
      entry.clear();
      if (w->entries > 0) entry += form.Separator();
      if (!form.Write(settled_[w->entries], entry)) return std::nullopt;
      if (!w->open) {
        w->open = std::make_shared<std::string>();
      } else if (w->open.use_count() > 1) {
        // A reader still holds it. Only this telling makes new holders, so a count of one
        // cannot grow behind our back.
        w->open = std::make_shared<std::string>(*w->open);
      }
      *w->open += entry;
      writtenBytes_ += entry.size();
      if (w->open->size() >= kBlockBytes) {
        w->sealed.Append(SharedText::Piece(std::move(w->open)));
        w->open = nullptr;
      }
    }
    SharedText out = w->sealed;
    out.Append(SharedText::Piece(w->open));
    if (last_) {
      entry.clear();
      if (!settled_.empty()) entry += form.Separator();
      if (!form.Write(*last_, entry)) return std::nullopt;
      out.Append(std::move(entry));
    }
    return out;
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

  // Move i's entry, next the place of the move after it. Settling, the move's door use, keys
  // and evidence count from here on; for the last move nothing is kept: its keys only decide
  // which of its doors are listed.
  story::Place tell(std::size_t i, std::size_t next, bool settling) {
    const std::size_t prev = i > 0 ? found_[i - 1] : kNone;
    const std::size_t current = found_[i];
    if (settling && current != kNone && next != kNone && HasDoor(current, places_[next].Code)) {
      UseDoor(current, places_[next].Code);
    }
    if (settling && current != kNone) TakeKeys(current);
    const std::size_t result = findResultPlace(codes_[i], prev, current);
    if (result == kNone) return BuildNotFoundPlace(codes_[i]);
    return mapPlace(result, next, settling ? kNone : current, settling);
  }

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

  // pending: the place whose keys the last move holds without having kept them (kNone when
  // settling, whose keys are taken already).
  story::Place mapPlace(std::size_t index, std::size_t next, std::size_t pending, bool settling) {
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
    // Marked only after the whole entry: two items of one place with one name both show. The
    // last move's evidence is marked when it is settled.
    if (settling) {
      for (; first_given < given_.size(); ++first_given) givenApplications_.insert(given_[first_given]);
    } else {
      given_.resize(first_given);
    }
    // With a following place only a door towards it could pass, and such a door has already
    // put this place among the used ones: a listed door means the next move led nowhere.
    if (next == kNone && !codesWithUseActions_.contains(place.Code)) {
      for (const story::Door& d : place.Doors) {
        if (HasKeys(d, pending)) entry.Doors.push_back({d.Code, d.Name, {}});
      }
    }
    return entry;
  }

  bool HasKeys(const story::Door& door, std::size_t pending) const {
    for (const story::Key& k : door.Keys) {
      if (!keys_.contains(k.Name) && !Gives(pending, k.Name)) return false;
    }
    return true;
  }

  bool Gives(std::size_t place, std::string_view key) const {
    if (place == kNone) return false;
    for (const story::Key& k : places_[place].Keys) {
      if (k.Name == key) return true;
    }
    return false;
  }

  const cleaner::ICleaner& cleaner_;
  const std::shared_ptr<const story::Story> scenario_;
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

  // The settled entries written in one form: full blocks shared as they are, the open one
  // copied before it grows while a reader still holds it.
  struct WrittenForm {
    const EntryForm* form = nullptr;
    std::size_t entries = 0;  // the settled entries written so far
    SharedText sealed{};
    std::shared_ptr<std::string> open{};
  };
  std::vector<WrittenForm> written_;
  std::size_t writtenBytes_ = 0;

  story::Story head_;  // the cleaned introduction and questions, without places
  std::size_t headBytes_ = 0;
  std::vector<std::string> codes_;
  std::vector<std::size_t> found_;     // findPlace of each code
  std::vector<story::Place> settled_;  // every entry but the last
  std::size_t settledBytes_ = 0;
  std::optional<story::Place> last_;
};

Telling::Telling(const cleaner::ICleaner& cleaner, std::shared_ptr<const story::Story> scenario)
    : impl_(std::make_unique<Impl>(cleaner, std::move(scenario))) {}
Telling::~Telling() = default;
void Telling::Add(std::string code) { impl_->Add(std::move(code)); }
std::span<const std::string> Telling::Codes() const { return impl_->Codes(); }
const std::shared_ptr<const story::Story>& Telling::Scenario() const { return impl_->Scenario(); }
const story::Place* Telling::Last() const { return impl_->Last(); }
std::size_t Telling::TextBytes() const { return impl_->TextBytes(); }
story::Story Telling::View() const { return impl_->View(); }
story::Story Telling::Head() const { return impl_->Head(); }
std::size_t Telling::WrittenBytes() const { return impl_->WrittenBytes(); }
std::optional<SharedText> Telling::Written(const EntryForm& form) { return impl_->Written(form); }

story::Story Story::GetStory(const story::Story& scenario, std::span<const std::string> codes) const {
  // Told through the same steps as a carried-on telling, so that the two can never differ. The
  // scenario is only borrowed for the call.
  Telling telling(cleaner_, std::shared_ptr<const story::Story>(std::shared_ptr<void>(), &scenario));
  for (const std::string& code : codes) telling.Add(code);
  return telling.View();
}

std::unique_ptr<Telling> Story::Begin(std::shared_ptr<const story::Story> scenario) const {
  return std::make_unique<Telling>(cleaner_, std::move(scenario));
}

}  // namespace quillmoor::storytelling
