/*
 * Works out the story a player sees after entering a list of codes, as a plain step-by-step walk
 * over the scenario. GetStory looks up the previous, current and next place for each code, updates
 * the sets in Teller, and then adds one entry: the place as visible at that step, or a "not found"
 * place. Those sets only grow, so an earlier step affects later ones, and the order of updates
 * within a step matters.
 */
#include "tests/support/storyteller_oracle/storyteller_oracle.h"

#include <set>
#include <string>
#include <vector>

namespace quillmoor::storyteller_oracle {

namespace {

using story::Application;
using story::Door;
using story::Place;

struct Teller {
  const cleaner::ICleaner& cleaner;
  const story::Story& scenario;
  std::set<std::string> keys;
  std::set<std::string> codesWithUseActions;
  std::set<std::string> codesHidden;
  std::set<std::string> givenApplications;

  const Place* findPlace(const std::string& code) const {
    for (const Place& p : scenario.Places) {
      if (cleaner.ClearCode(p.Code) == cleaner.ClearCode(code)) return &p;
    }
    return nullptr;
  }

  // A hidden place is found only if the place of the code just before has a door to it. The hidden
  // set and the doors are compared with code as given, while the scenario lookup compares cleaned
  // codes.
  const Place* findResultPlace(const std::string& code, const Place* prevPlace) const {
    if (codesHidden.contains(code)) return nullptr;
    bool open = false;
    if (prevPlace != nullptr) {
      for (const Door& d : prevPlace->Doors) {
        if (d.Code == code) open = true;
      }
    }
    for (const Place& p : scenario.Places) {
      if (cleaner.ClearCode(p.Code) == cleaner.ClearCode(code)) {
        if (p.Hidden && !open) return nullptr;
        return &p;
      }
    }
    return nullptr;
  }

  Place mapPlace(const Place& place, const Place* nextPlace) const {
    Place entry;
    for (const Application& a : place.Applications) {
      // Names are recorded after the entry is built, so two items of the same name in one place
      // both appear at the first visit.
      if (givenApplications.contains(a.Name)) continue;
      entry.Applications.push_back({cleaner.ClearText(a.Name), a.Image, a.FileType});
    }
    // Once a door of this place has been taken, its entries list no doors, starting with the step
    // that takes it. At the last code nextPlace is null, so each door whose keys are all held is
    // listed.
    if (!codesWithUseActions.contains(place.Code)) {
      for (const Door& d : place.Doors) {
        if (nextPlace != nullptr && d.Code != nextPlace->Code) continue;
        bool hasKeys = true;
        for (const story::Key& k : d.Keys) {
          if (!keys.contains(k.Name)) hasKeys = false;
        }
        if (!hasKeys) continue;
        entry.Doors.push_back({d.Code, d.Name, {}});
      }
    }
    entry.Code = place.Code;
    entry.Name = place.Name;
    entry.Text = cleaner.ClearText(place.Text);
    entry.Image = place.Image;
    entry.Hidden = false;
    return entry;
  }

  static Place buildNotFoundPlace(const std::string& code) {
    Place entry;
    entry.Code = code;
    entry.Name = "Не найдено";
    entry.Text = "Такой точки не существует.";
    entry.Image = "";
    entry.Hidden = false;
    return entry;
  }
};

}  // namespace

story::Story GetStory(const cleaner::ICleaner& cleaner, const story::Story& scenario,
                      std::span<const std::string> codes) {
  Teller t{cleaner, scenario, {}, {}, {}, {}};
  story::Story result;
  if (scenario.Introduction) {
    result.Introduction =
        story::Introduction{cleaner.ClearText(scenario.Introduction->Text), scenario.Introduction->Audio};
  }
  for (const story::Question& q : scenario.Questions) {
    result.Questions.push_back({q.Code, cleaner.ClearText(q.Text), ""});
  }
  const std::size_t n = codes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& code = codes[i];
    const Place* prevPlace = i > 0 ? t.findPlace(codes[i - 1]) : nullptr;
    const Place* current = t.findPlace(code);
    const Place* nextPlace = i + 1 < n ? t.findPlace(codes[i + 1]) : nullptr;

    // Taking one door closes the others for the rest of the walk. If A has doors to B and C, the
    // codes A, B, C hide C at the first step, and the third entry is "not found".
    if (current != nullptr && nextPlace != nullptr) {
      bool leads = false;
      for (const Door& d : current->Doors) {
        if (d.Code == nextPlace->Code) leads = true;
      }
      if (leads) {
        t.codesWithUseActions.insert(current->Code);
        for (const Door& d : current->Doors) {
          if (d.Code != nextPlace->Code) t.codesHidden.insert(d.Code);
        }
      }
    }

    // Keys are added before the entry is built, so a key lying here already opens a door of this
    // same place. They are collected even when the place itself comes out as "not found".
    if (current != nullptr) {
      for (const story::Key& k : current->Keys) t.keys.insert(k.Name);
    }

    const Place* revealed = t.findResultPlace(code, prevPlace);
    if (revealed != nullptr) {
      result.Places.push_back(t.mapPlace(*revealed, nextPlace));
      // Stored names, not the cleaned ones in the entry: a marker in a name must not make the
      // item repeat at every later visit.
      for (const Application& a : revealed->Applications) t.givenApplications.insert(a.Name);
    } else {
      result.Places.push_back(Teller::buildNotFoundPlace(code));
    }
  }
  return result;
}

}  // namespace quillmoor::storyteller_oracle
