// On thousands of random stories the check must agree with the real storyteller. A team is
// played here as the storyteller's rules allow: it types only codes it knows (those of the
// places that are not hidden, then the stored codes of the entries and the door codes its views
// show) or a code that matches no place, and it can undo, so it can tell any such list afresh.
// Every place the check calls reachable must be revealed on some list the team can type; on
// small stories, a search that is complete (see Search) must reveal no place the check calls
// never reachable and list no door it calls never listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"

namespace quillmoor::scenario_check {
namespace {

const cleaner::Service kCleaner;
const ScenarioChecker kChecker(kCleaner);
const storytelling::Story kTeller(kCleaner);
constexpr std::string_view kNotFound = "Не найдено";
const std::string kSeparator = "#";  // no generated code holds "#"

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // many_doors: now and then a place gets more doors than the storyteller scans one by one.
  story::Story MakeStory(int min_places, int max_places, bool many_doors) {
    story::Story s;
    const int places = Int(min_places, max_places);
    for (int i = 0; i < places; ++i) {
      story::Place p;
      p.Code = (i > 0 && Chance(0.1)) ? s.Places[Int(0, i - 1)].Code : MakeCode();
      p.Name = "Место " + std::to_string(i);
      p.Hidden = Chance(0.55);
      if (Chance(0.4)) p.Keys.push_back({Pick(kKeys)});
      s.Places.push_back(std::move(p));
    }
    int door_number = 0;
    for (story::Place& p : s.Places) {
      for (int d = many_doors && Chance(0.05) ? Int(9, 12) : Int(0, 3); d > 0; --d) {
        story::Door door;
        const double r = Real();
        const std::string& to = PickTarget(s);
        door.Code = r < 0.5 ? to : r < 0.85 ? Respell(to) : MakeCode();
        door.Name = "Дверь " + std::to_string(door_number++);  // names tell the doors apart
        if (Chance(0.35)) door.Keys.push_back({Pick(kKeys)});
        if (Chance(0.1)) door.Keys.push_back({Pick(kKeys)});
        p.Doors.push_back(std::move(door));
      }
    }
    return s;
  }

 private:
  // Look-alike families: Latin and Cyrillic, both cases; n has no twin.
  static inline const std::vector<std::vector<std::string>> kFamilies = {
      {"a", "A", "а", "А"}, {"h", "H", "н", "Н"}, {"p", "P", "р", "Р"}, {"n", "N"}};
  static inline const std::vector<std::string> kKeys = {"K1", "K2", "K3"};

  // Mostly a hidden place, since doors to them are what the check is about.
  const std::string& PickTarget(const story::Story& s) {
    const int n = static_cast<int>(s.Places.size());
    for (int tries = 0; tries < 3; ++tries) {
      const story::Place& p = s.Places[Int(0, n - 1)];
      if (p.Hidden) return p.Code;
    }
    return s.Places[Int(0, n - 1)].Code;
  }

  std::string MakeCode() {
    std::string code = Pick(Pick(kFamilies));
    if (Chance(0.3)) code += Chance(0.3) ? "-1" : "1";
    return Decorate(code);
  }

  // Brackets and spaces, which the code normalisation drops and door codes keep.
  std::string Decorate(std::string code) {
    const double r = Real();
    if (r < 0.04) return "([" + code + "])";
    if (r < 0.07) return "(" + code + ")";
    if (r < 0.1) return " " + code;
    return code;
  }

  // The same code in other letters: a look-alike or another case, a hyphen more or less,
  // brackets or a space.
  std::string Respell(const std::string& code) {
    std::string bare = code;
    while (!bare.empty() && (bare.front() == '(' || bare.front() == '[' || bare.front() == ' ')) bare.erase(0, 1);
    while (!bare.empty() && (bare.back() == ')' || bare.back() == ']')) bare.pop_back();
    for (const auto& family : kFamilies) {
      for (const std::string& letter : family) {
        if (bare.starts_with(letter)) {
          std::string rest = bare.substr(letter.size());
          if (!rest.empty() && Chance(0.3)) rest = rest == "1" ? "-1" : "1";
          return Decorate(Pick(family) + rest);
        }
      }
    }
    return code;
  }

  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Int(0, static_cast<int>(from.size()) - 1)];
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double Real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool Chance(double p) { return Real() < p; }

  std::mt19937 rng_;
};

// A team at play: what it knows, and what its views have shown.
class Team {
 public:
  explicit Team(const story::Story& s) : story_(s) {
    for (std::size_t i = 0; i < s.Places.size(); ++i) {
      first_.try_emplace(kCleaner.ClearCode(s.Places[i].Code), i);
      if (!s.Places[i].Hidden) Learn(s.Places[i].Code);
    }
  }

  // The place a code resolves to (findPlace), or -1.
  long Find(const std::string& code) const {
    const auto it = first_.find(kCleaner.ClearCode(code));
    return it == first_.end() ? -1 : static_cast<long>(it->second);
  }

  // Tells moves afresh, as after undoing everything, and learns from the view. The same list
  // tells the same view, so it is told once.
  void Play(const std::vector<std::string>& moves) {
    if (!played_.insert(moves).second) return;
    for (const std::string& c : moves) {
      if (!known_.contains(c) && Find(c) >= 0) ADD_FAILURE() << "the team types a code it has not seen: " << c;
    }
    const story::Story view = kTeller.GetStory(story_, moves);
    for (const story::Place& e : view.Places) {
      if (e.Name != kNotFound) {
        Learn(e.Code);
        revealed_.try_emplace(e.Code, moves);
      }
      for (const story::Door& d : e.Doors) {
        Learn(d.Code);
        listed_.insert({e.Code, d.Name});
      }
    }
  }

  // The codes the team knows, in the order it learned them.
  const std::vector<std::string>& Known() const { return order_; }
  bool Revealed(const std::string& code) const { return revealed_.contains(code); }
  const std::vector<std::string>& Witness(const std::string& code) const { return revealed_.at(code); }
  bool Listed(const std::string& code, const std::string& door_name) const { return listed_.contains({code, door_name}); }

 private:
  const story::Story& story_;
  std::unordered_map<std::string, std::size_t> first_;  // normalised code -> first place
  void Learn(const std::string& code) {
    if (known_.insert(code).second) order_.push_back(code);
  }

  std::unordered_set<std::string> known_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::vector<std::string>> revealed_;  // stored code -> moves
  std::set<std::pair<std::string, std::string>> listed_;
  std::set<std::vector<std::string>> played_;
};

// Plays every list of the form G + [c] and G + [a, b], for every c and b among the known codes
// and the separator and every a among one known code of each place (and the separator), where
// G types one known code of each place that gives keys, each followed by the separator; again
// and again until the team learns nothing more.
//
// Complete: say some list M (of known codes and separators) reveals a place or lists a door in
// the entry of its move i. Entries up to i depend on moves up to i + 1 only, and a move after i
// can only close more codes, so cut M after i. Let M' = G + [M[i-1], M[i]] (or G + [M[0]]).
// Keys come only from codes that resolve to a place, so M' holds at move i every key M holds
// there. A door is used only at a move whose next move resolves to a place, which no move of
// G has (each is followed by the separator, and the separator resolves to none): so the only
// door use before the last move of M' is that at M[i-1] towards M[i], which M makes too, and M'
// has no closed code and no place gone through that M lacks. The place before the last move is
// the same. So M' reveals what M reveals at i and lists at least the doors M lists there. What
// M[i-1] adds to the last entry (keys, the door use, the place before) depends only on the place
// it resolves to, so one code of each place stands for all (its own entry is a G + [c] list).
// Knowledge only grows, so rounds until nothing is learned reach every code a team can learn.
// With exhaustive false, [a, b] is tried only where a resolves to a place with a door coded b,
// the only pairs that can open a hidden place: fine for witnesses, not a search of all lists.
void Search(Team& team, const story::Story& s, bool exhaustive) {
  std::size_t known = 0;
  while (team.Known().size() != known) {
    known = team.Known().size();
    // In the order learned, so that a later round repeats the lists of earlier ones, which the
    // team does not tell again.
    std::vector<std::string> codes = team.Known();
    std::vector<std::string> gather, firsts;
    std::set<long> places;
    for (const std::string& c : codes) {
      const long p = team.Find(c);
      if (p < 0 || !places.insert(p).second) continue;
      firsts.push_back(c);
      if (s.Places[p].Keys.empty()) continue;
      gather.push_back(c);
      gather.push_back(kSeparator);
    }
    codes.push_back(kSeparator);
    firsts.push_back(kSeparator);
    std::vector<std::string> moves = gather;
    for (const std::string& c : codes) {
      moves.push_back(c);
      team.Play(moves);
      moves.pop_back();
    }
    for (const std::string& a : firsts) {
      moves.push_back(a);
      const long q = team.Find(a);
      for (const std::string& b : codes) {
        if (!exhaustive) {
          if (q < 0) continue;
          const auto& doors = s.Places[q].Doors;
          if (std::none_of(doors.begin(), doors.end(), [&](const story::Door& d) { return d.Code == b; })) continue;
        }
        moves.push_back(b);
        team.Play(moves);
        moves.pop_back();
      }
      moves.pop_back();
    }
    // Lists of three moves without the gathering, which the argument above says add nothing:
    // a check of the argument itself, where there are few codes to combine.
    const bool triples = exhaustive && codes.size() <= 4;
    for (std::size_t n = 0; triples && n < codes.size() * codes.size() * codes.size(); ++n) {
      const std::size_t k = codes.size();
      team.Play({codes[n % k], codes[n / k % k], codes[n / k / k]});
    }
  }
}

std::string Dump(std::uint32_t seed, const story::Story& s, const std::vector<Finding>& findings) {
  std::string out = "seed " + std::to_string(seed) + "\nstory: " + story::Serialize(s).value() + "\nfindings:";
  for (const Finding& f : findings) out += "\n  " + std::string(KindName(f.kind)) + " " + f.code + ": " + f.message;
  return out;
}

bool Has(const std::vector<Finding>& findings, FindingKind kind, const std::string& code) {
  return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) { return f.kind == kind && f.code == code; });
}

struct Tally {
  int reachable_hidden = 0, unreachable = 0, unlistable = 0;
};

// Checks the verdicts on one story against the team's search; false on the first disagreement.
bool Agree(std::uint32_t seed, const story::Story& s, bool exhaustive, Tally& tally) {
  const std::vector<Finding> findings = kChecker.Check(s, nullptr);
  Team team(s);
  Search(team, s, exhaustive);
  for (std::size_t i = 0; i < s.Places.size(); ++i) {
    const story::Place& p = s.Places[i];
    if (team.Find(p.Code) != static_cast<long>(i)) {
      if (!Has(findings, FindingKind::kDuplicateCode, p.Code)) {
        ADD_FAILURE() << "place " << i << " shares its code with an earlier one but is not reported\n" << Dump(seed, s, findings);
        return false;
      }
      continue;
    }
    const bool reachable = !Has(findings, FindingKind::kUnreachablePlace, p.Code);
    if (reachable != team.Revealed(p.Code)) {
      ADD_FAILURE() << "place " << p.Code << ": the check says " << (reachable ? "reachable" : "never reachable")
                    << ", the storyteller "
                    << (team.Revealed(p.Code) ? "reveals it on a list the team can type" : "never reveals it") << "\n"
                    << Dump(seed, s, findings);
      return false;
    }
    if (!reachable) {
      ++tally.unreachable;
      continue;
    }
    if (p.Hidden) ++tally.reachable_hidden;
    // The i-th unlistable finding of the place is about its i-th door that no view lists.
    std::vector<const Finding*> unlistable;
    for (const Finding& f : findings) {
      if (f.kind == FindingKind::kUnlistableDoor && f.code == p.Code) unlistable.push_back(&f);
    }
    std::size_t next = 0;
    for (const story::Door& d : p.Doors) {
      if (team.Listed(p.Code, d.Name)) continue;
      if (next == unlistable.size() || unlistable[next]->message.find("«" + d.Code + "»") == std::string::npos) {
        ADD_FAILURE() << "door " << d.Name << " (" << d.Code << ") of " << p.Code
                      << " is never listed, but the check does not say so\n"
                      << Dump(seed, s, findings);
        return false;
      }
      ++next;
      ++tally.unlistable;
    }
    if (next != unlistable.size()) {
      ADD_FAILURE() << "the check calls a door of " << p.Code << " never listed, but a view lists it\n"
                    << Dump(seed, s, findings);
      return false;
    }
  }
  return true;
}

TEST(ScenarioCheckProperty, SmallStoriesAgreeWithACompleteSearch) {
  Tally tally;
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    Generator gen(seed);
    const story::Story s = gen.MakeStory(2, 4, false);
    if (!Agree(seed, s, true, tally)) return;
  }
  // The stories must reach the interesting verdicts, or the agreement says little.
  EXPECT_GT(tally.reachable_hidden, 400);
  EXPECT_GT(tally.unreachable, 800);
  EXPECT_GT(tally.unlistable, 700);
}

TEST(ScenarioCheckProperty, ReachablePlacesOfLargerStoriesHaveAWitness) {
  Tally tally;
  for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
    Generator gen(seed + 100000);
    const story::Story s = gen.MakeStory(5, 10, true);
    if (!Agree(seed + 100000, s, false, tally)) return;
  }
  EXPECT_GT(tally.reachable_hidden, 600);
  EXPECT_GT(tally.unreachable, 600);
  EXPECT_GT(tally.unlistable, 600);
}

}  // namespace
}  // namespace quillmoor::scenario_check
