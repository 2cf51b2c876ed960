// The scenario check on small stories: the findings of every kind, in their order, with the
// storyteller's tricky cases. Where a case claims that a team can reach a place by a way that
// is easy to get wrong, the real storyteller is told the move list that does it.
#include "internal/modules/scenario_check/scenario_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/storytelling/storytelling.h"

namespace quillmoor::scenario_check {

void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << KindName(f.kind) << ", \"" << f.code << "\", \"" << f.message << "\"}";
}

namespace {

using story::Application;
using story::Door;
using story::Key;
using story::Place;

const cleaner::Service kCleaner;
const ScenarioChecker kChecker(kCleaner);
const storytelling::Story kTeller(kCleaner);

Place P(std::string code, bool hidden = false, std::vector<Door> doors = {}, std::vector<std::string> keys = {}) {
  Place p;
  p.Name = "Место " + code;
  p.Code = std::move(code);
  p.Hidden = hidden;
  p.Doors = std::move(doors);
  for (std::string& k : keys) p.Keys.push_back({std::move(k)});
  return p;
}
Place H(std::string code, std::vector<Door> doors = {}, std::vector<std::string> keys = {}) {
  return P(std::move(code), true, std::move(doors), std::move(keys));
}

Door D(std::string code, std::vector<std::string> keys = {}) {
  Door d{code, "Дверь " + code, {}};
  for (std::string& k : keys) d.Keys.push_back({std::move(k)});
  return d;
}

story::Story S(std::vector<Place> places) {
  story::Story s;
  s.Places = std::move(places);
  return s;
}

struct Short {
  FindingKind kind;
  std::string code;
  friend bool operator==(const Short&, const Short&) = default;
  friend void PrintTo(const Short& s, std::ostream* os) { *os << "{" << KindName(s.kind) << ", \"" << s.code << "\"}"; }
};

std::vector<Short> Shorten(const std::vector<Finding>& findings) {
  std::vector<Short> out;
  for (const Finding& f : findings) out.push_back({f.kind, f.code});
  return out;
}

// The stored codes of the places the storyteller reveals on moves.
std::set<std::string> Revealed(const story::Story& s, const std::vector<std::string>& moves) {
  std::set<std::string> out;
  for (const Place& e : kTeller.GetStory(s, moves).Places) {
    if (e.Name != "Не найдено") out.insert(e.Code);
  }
  return out;
}

// The door codes listed in the entry of the last move.
std::vector<std::string> LastDoors(const story::Story& s, const std::vector<std::string>& moves) {
  std::vector<std::string> out;
  const story::Story view = kTeller.GetStory(s, moves);
  if (!view.Places.empty()) {
    for (const Door& d : view.Places.back().Doors) out.push_back(d.Code);
  }
  return out;
}

constexpr auto kEmpty = FindingKind::kEmptyStory;
constexpr auto kDuplicate = FindingKind::kDuplicateCode;
constexpr auto kUnreachable = FindingKind::kUnreachablePlace;
constexpr auto kNowhere = FindingKind::kDoorToNowhere;
constexpr auto kNeedless = FindingKind::kNeedlessDoor;
constexpr auto kMissingKey = FindingKind::kMissingKey;
constexpr auto kUnlistable = FindingKind::kUnlistableDoor;

struct Case {
  std::string name;
  story::Story story;
  std::vector<Short> want;
  // A move list (typed only with codes a team has seen, or "#", which matches no place) on
  // which the storyteller reveals the place `reveals`.
  std::vector<std::string> moves = {};
  std::string reveals = {};
};

TEST(ScenarioCheck, FindsWhatNoTeamCanReachSeeOrUse) {
  const Case cases[] = {
      {"empty story", S({}), {{kEmpty, ""}}},
      {"visible places and a door to a hidden one", S({P("A", false, {D("H")}), H("H"), P("B")}), {}, {"A", "H"}, "H"},
      {"hidden place behind no door", S({P("A"), H("H")}), {{kUnreachable, "H"}}},
      {"door to nowhere", S({P("A", false, {D("Z9"), D("H")}), H("H")}), {{kNowhere, "A"}}},
      {"doors to visible places, also in look-alike letters",
       S({P("A", false, {D("B"), D("в"), D("A")}), P("B")}),
       {{kNeedless, "A"}, {kNeedless, "A"}, {kNeedless, "A"}}},
      // using H1 closes H2 for the rest of that move list, but a team can undo and come back
      {"door closed after use", S({P("P", false, {D("H1"), D("H2")}), H("H1"), H("H2")}), {}, {"P", "H2"}, "H2"},
      // Latin A against Cyrillic а, case and hyphens: the door's own spelling opens the place
      {"look-alike door code", S({P("B", false, {D("а-1")}), H("A1")}), {}, {"B", "а-1"}, "A1"},
      {"look-alike place codes", S({P("x-1", false, {D("Hх")}), H("нX")}), {}, {"x-1", "Hх"}, "нX"},
      // typing h resolves to H, so P's door H is used and closes h; H itself opens it
      {"door h beside door H", S({P("P", false, {D("h"), D("H")}), H("H")}), {}, {"P", "H"}, "H"},
      // now the door H is never listed, and h always closes itself: H is out of reach, but
      // typing h still hands over H's key, which shows B's door to X
      {"door h beside a door H that needs a key nobody gives",
       S({P("P", false, {D("h"), D("H", {"Z"})}), H("H", {}, {"K"}), P("B", false, {D("X", {"K"})}), H("X")}),
       {{kMissingKey, "P"}, {kUnlistable, "P"}, {kUnreachable, "H"}},
       {"h", "#", "B", "X"},
       "X"},
      // the first place of a code is hidden: the later look-alike is never entered, but typing
      // its code hands over the hidden place's key
      {"hidden place typed directly gives its keys",
       S({H("H", {}, {"K"}), P("Н"), P("B", false, {D("X", {"K"})}), H("X")}),
       {{kUnreachable, "H"}, {kDuplicate, "Н"}},
       {"Н", "#", "B", "X"},
       "X"},
      // q resolves to the hidden Q, which is never shown, yet on the next move Q's door opens
      {"hidden place typed directly opens its door",
       S({P("A", false, {D("q"), D("Q", {"Z"})}), H("Q", {D("R")}), P("C", false, {D("R"), D("r", {"Z"})}), H("r")}),
       {{kMissingKey, "A"}, {kUnlistable, "A"}, {kUnreachable, "Q"}, {kMissingKey, "C"}, {kUnlistable, "C"}},
       {"q", "R"},
       "r"},
      {"self door of a visible place", S({P("P", false, {D("P")})}), {{kNeedless, "P"}}, {"P", "P"}, "P"},
      {"self door of a hidden place", S({P("A", false, {D("S")}), H("S", {D("S"), D("T")}), H("T")}), {}, {"A", "S", "T"}, "T"},
      // the only way in is the hidden place's own door, after which it lists no doors
      {"only through its own door",
       S({H("P", {D("P"), D("X")}), P("P"), H("X")}),
       {{kUnlistable, "P"}, {kUnlistable, "P"}, {kDuplicate, "P"}, {kUnreachable, "X"}},
       {"P", "P"},
       "P"},
      // p, p, X would close p on its second move: going through the door X closes P's others
      {"only through its own look-alike door", S({H("P", {D("p"), D("X")}), P("p"), H("X")}), {{kDuplicate, "p"}},
       {"p", "X"}, "X"},
      {"chain of hidden places behind keys",
       S({P("A", false, {D("H1", {"K1"})}), P("B", false, {}, {"K1", "K3"}), H("H1", {D("H2", {"K2"})}, {"K2"}),
          H("H2", {D("H3", {"K3"})}), H("H3")}),
       {},
       {"B", "#", "A", "H1", "H2", "H3"},
       "H3"},
      {"chain whose last key lies behind its last door",
       S({P("A", false, {D("H1", {"K1"})}), P("B", false, {}, {"K1"}), H("H1", {D("H2", {"K2"})}, {"K2"}),
          H("H2", {D("H3", {"K3", "K3", "K4"})}), H("H3", {}, {"K3"})}),
       {{kMissingKey, "H2"}, {kMissingKey, "H2"}, {kUnlistable, "H2"}, {kUnreachable, "H3"}},
       {"B", "#", "A", "H1", "H2"},
       "H2"},
      // an unreachable place's doors are still checked for where they lead, not for keys
      {"doors of an unreachable place", S({H("H", {D("Z"), D("A", {"K"})}), P("A")}),
       {{kUnreachable, "H"}, {kNowhere, "H"}, {kNeedless, "H"}}},
      // a later duplicate is never entered: its doors are not checked at all
      {"doors of a duplicate", S({P("A"), P("a", false, {D("Z")})}), {{kDuplicate, "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shorten(kChecker.Check(c.story, nullptr)), c.want);
    if (!c.reveals.empty()) {
      EXPECT_TRUE(Revealed(c.story, c.moves).contains(c.reveals));
    }
  }
}

// The storyteller's view of the tricky cases above, where the check says a door is never shown.
TEST(ScenarioCheck, UnlistableDoorsAreNeverListed) {
  const story::Story own = S({H("P", {D("P"), D("X")}), P("P"), H("X")});
  EXPECT_TRUE(Revealed(own, {"P", "P"}).contains("P"));
  EXPECT_TRUE(LastDoors(own, {"P", "P"}).empty());
  const story::Story keyed = S({P("P", false, {D("h"), D("H", {"Z"})}), H("H", {}, {"K"})});
  EXPECT_EQ(LastDoors(keyed, {"h", "#", "P"}), (std::vector<std::string>{"h"}));
  EXPECT_FALSE(Revealed(keyed, {"P", "h"}).contains("H"));
}

TEST(ScenarioCheck, MessagesNameTheCodesInvolved) {
  story::Story s = S({P("A", false, {D("Z9"), D("B"), D("H", {"K1", "K2"})}), P("B", false, {D("H", {"K1"})}), H("H"),
                      P("b"), H("P", {D("P"), D("X")}), P("P"), H("X"), H("Y")});
  s.Questions = {{"Q1", "Кто?", ""}};
  const std::vector<Finding> want = {
      {kNowhere, "A", "Дверь «Z9» точки «A» никуда не ведёт: точки с таким кодом нет."},
      {kNeedless, "A", "Дверь «B» точки «A» не нужна: точка «B» не скрыта, в неё входят, просто набрав код."},
      {kMissingKey, "A", "Ключ «K1» двери «H» точки «A» не даёт ни одна точка, в которую может попасть команда."},
      {kMissingKey, "A", "Ключ «K2» двери «H» точки «A» не даёт ни одна точка, в которую может попасть команда."},
      {kUnlistable, "A", "Дверь «H» точки «A» никогда не будет показана: команде не получить ключи «K1», «K2»."},
      {kMissingKey, "B", "Ключ «K1» двери «H» точки «B» не даёт ни одна точка, в которую может попасть команда."},
      {kUnlistable, "B", "Дверь «H» точки «B» никогда не будет показана: команде не получить ключ «K1»."},
      {kUnreachable, "H", "Скрытая точка «H» недостижима: команда не может пройти ни через одну из дверей к ней."},
      {kDuplicate, "b",
       "Код точки «b» совпадает с кодом точки «B» выше по списку: по этому коду команда всегда попадает в первую из "
       "них."},
      {kUnlistable, "P",
       "Дверь «P» точки «P» никогда не будет показана: точка «P» открывается только через свою же дверь «P», а после "
       "этого её двери не показываются."},
      {kUnlistable, "P",
       "Дверь «X» точки «P» никогда не будет показана: точка «P» открывается только через свою же дверь «P», а после "
       "этого её двери не показываются."},
      {kDuplicate, "P",
       "Код точки «P» совпадает с кодом точки «P» выше по списку: по этому коду команда всегда попадает в первую из "
       "них."},
      {kUnreachable, "X", "Скрытая точка «X» недостижима: команда не может пройти ни через одну из дверей к ней."},
      {kUnreachable, "Y", "Скрытая точка «Y» недостижима: к ней не ведёт ни одна дверь."},
      {FindingKind::kUnansweredQuestion, "Q1", "У вопроса «Q1» нет ответа автора."},
  };
  EXPECT_EQ(kChecker.Check(s, nullptr), want);
  EXPECT_EQ(kChecker.Check(S({}), nullptr), (std::vector<Finding>{{kEmpty, "", "В сюжете нет ни одной точки."}}));
}

TEST(ScenarioCheck, FilesMissingFromTheStore) {
  story::Story s = S({P("A"), P("B")});
  s.Introduction = story::Introduction{"Вступление", "intro.mp3"};
  s.Places[0].Image = "a.png";
  s.Places[0].Applications = {{"Фото", "photo.jpg", "image"},
                              {"Письмо", "https://cdn.example/letter.pdf", "pdf"},
                              {"Запись", "HTTP://cdn.example/rec.mp3", "audio"},
                              {"Пусто", "", ""},
                              {"Снова фото", "photo.jpg", "image"}};
  s.Places[1].Image = "b.png";
  std::vector<std::string> asked;
  const FileExists files = [&](std::string_view name) {
    asked.emplace_back(name);
    return name == "b.png";
  };
  const std::vector<Finding> want = {
      {FindingKind::kMissingFile, "", "Файл «intro.mp3» аудио вступления не найден в хранилище."},
      {FindingKind::kMissingFile, "A", "Файл «a.png» изображения точки «A» не найден в хранилище."},
      {FindingKind::kMissingFile, "A", "Файл «photo.jpg» улики «Фото» точки «A» не найден в хранилище."},
      {FindingKind::kMissingFile, "A", "Файл «photo.jpg» улики «Снова фото» точки «A» не найден в хранилище."},
  };
  EXPECT_EQ(kChecker.Check(s, &files), want);
  // storage names only, each once
  EXPECT_EQ(asked, (std::vector<std::string>{"intro.mp3", "a.png", "photo.jpg", "b.png"}));
  asked.clear();
  EXPECT_TRUE(kChecker.Check(s, nullptr).empty());
  EXPECT_TRUE(asked.empty());
}

TEST(ScenarioCheck, QuestionsWithoutAnAnswer) {
  story::Story s = S({P("A")});
  s.Questions = {{"Q1", "Кто?", "Дворецкий"}, {"Q2", "Где?", ""}, {"Q3", "Когда?", " \u00A0\t\n"}, {"Q4", "Как?", " ."}};
  EXPECT_EQ(Shorten(kChecker.Check(s, nullptr)), (std::vector<Short>{{FindingKind::kUnansweredQuestion, "Q2"},
                                                                      {FindingKind::kUnansweredQuestion, "Q3"}}));
}

// Story-level findings come first, then each place's (its own, its doors', its files'), then
// the questions'.
TEST(ScenarioCheck, OrdersFindingsByStoryThenPlacesThenQuestions) {
  story::Story s = S({H("H", {D("Z")}), P("A", false, {D("B")}), P("B"), P("a")});
  s.Introduction = story::Introduction{"", "intro.mp3"};
  s.Places[0].Image = "h.png";
  s.Places[1].Image = "a.png";
  s.Places[3].Image = "dup.png";
  s.Questions = {{"Q1", "", ""}};
  const FileExists none = [](std::string_view) { return false; };
  EXPECT_EQ(Shorten(kChecker.Check(s, &none)),
            (std::vector<Short>{{FindingKind::kMissingFile, ""},
                                {kUnreachable, "H"},
                                {kNowhere, "H"},
                                {FindingKind::kMissingFile, "H"},
                                {kNeedless, "A"},
                                {FindingKind::kMissingFile, "A"},
                                {kDuplicate, "a"},
                                {FindingKind::kMissingFile, "a"},
                                {FindingKind::kUnansweredQuestion, "Q1"}}));
}

TEST(ScenarioCheck, KindNames) {
  const std::pair<FindingKind, std::string_view> names[] = {
      {kEmpty, "empty_story"},         {kDuplicate, "duplicate_code"}, {kUnreachable, "unreachable_place"},
      {kNowhere, "door_to_nowhere"},   {kNeedless, "needless_door"},   {kMissingKey, "missing_key"},
      {kUnlistable, "unlistable_door"}, {FindingKind::kMissingFile, "missing_file"},
      {FindingKind::kUnansweredQuestion, "unanswered_question"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(KindName(kind), name);
}

}  // namespace
}  // namespace quillmoor::scenario_check
