// The storyteller's rules on small stories. Every case runs against the storyteller and the
// literal reference, so the reference used by the property test is held to the same rules.
#include "internal/modules/storytelling/storytelling.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "tests/support/storyteller_oracle/storyteller_oracle.h"

namespace quillmoor::storytelling {
namespace {

using story::Application;
using story::Door;
using story::Key;
using story::Place;

using Teller = std::function<story::Story(const story::Story&, const std::vector<std::string>&)>;

struct Implementation {
  std::string name;
  Teller tell;
  // GoogleTest finds this by argument-dependent lookup and prints the name for a parameter, in
  // place of a dump of the object's bytes.
  friend void PrintTo(const Implementation& i, std::ostream* os) { *os << i.name; }
};

// Objects like these at namespace scope in one source file are initialised in the order they are
// defined, so the cleaner has to stand before the storyteller that is built from it.
const cleaner::Service kCleaner;
const Story kStoryteller(kCleaner);

std::vector<Implementation> Implementations() {
  return {
      {"fast", [](const story::Story& s, const std::vector<std::string>& m) { return kStoryteller.GetStory(s, m); }},
      {"literal", [](const story::Story& s,
                     const std::vector<std::string>& m) { return storyteller_oracle::GetStory(kCleaner, s, m); }},
  };
}

Place P(std::string code, bool hidden = false, std::vector<Door> doors = {}, std::vector<Key> keys = {},
        std::vector<Application> apps = {}) {
  Place p;
  p.Name = "Место " + code;
  p.Text = "Текст " + code;
  p.Image = "https://files/" + code + ".png";
  // The move comes after name, text and image have been built from the code, because its value
  // can't be relied on afterwards.
  p.Code = std::move(code);
  p.Hidden = hidden;
  p.Doors = std::move(doors);
  p.Keys = std::move(keys);
  p.Applications = std::move(apps);
  return p;
}

Door D(std::string code, std::vector<Key> keys = {}) { return Door{code, "Дверь " + code, std::move(keys)}; }

story::Story S(std::vector<Place> places) {
  story::Story s;
  s.Places = std::move(places);
  return s;
}

// The whole entry is compared, so a refused move must show the code as it was typed and carry no
// image, doors, keys or applications.
bool IsNotFound(const Place& e, const std::string& code) {
  return e == Place{code, "Не найдено", "Такой точки не существует.", "", false, {}, {}, {}};
}

// Refused entries get a "!" in front, so {"P", "!H"} reads as P shown and H refused. They are told
// apart by name, so no test place may bear that name.
std::vector<std::string> Codes(const story::Story& view) {
  std::vector<std::string> out;
  for (const Place& e : view.Places) out.push_back(e.Name == "Не найдено" ? "!" + e.Code : e.Code);
  return out;
}

std::vector<std::vector<std::string>> Doors(const story::Story& view) {
  std::vector<std::vector<std::string>> out;
  for (const Place& e : view.Places) {
    out.emplace_back();
    for (const Door& d : e.Doors) out.back().push_back(d.Code);
  }
  return out;
}

class StorytellerTest : public testing::TestWithParam<Implementation> {
 protected:
  story::Story Tell(const story::Story& s, const std::vector<std::string>& moves) { return GetParam().tell(s, moves); }
};

// P shows a door to the hidden place H; X is no place.
const story::Story kDoorStory = S({P("P", false, {D("H")}), P("H", true)});

// Marks are cut out and outer spaces trimmed, but spaces inside stay: removing "([A1])" leaves two
// between "Начало" and "дела".
TEST_P(StorytellerTest, NoMovesGiveNoPlacesButTheCleanedIntroductionAndQuestions) {
  story::Story s = kDoorStory;
  s.Introduction = story::Introduction{"  Начало ([A1]) дела ", "https://files/a.mp3"};
  s.Questions = {{"Q1", "Кто ([B-2])?", "Дворецкий"}, {"Q2", "", "Садовник"}};
  const story::Story view = Tell(s, {});
  EXPECT_TRUE(view.Places.empty());
  ASSERT_TRUE(view.Introduction);
  EXPECT_EQ(*view.Introduction, (story::Introduction{"Начало  дела", "https://files/a.mp3"}));
  EXPECT_EQ(view.Questions, (std::vector<story::Question>{{"Q1", "Кто ?", ""}, {"Q2", "", ""}}));

  EXPECT_FALSE(Tell(kDoorStory, {}).Introduction);
}

TEST_P(StorytellerTest, AnswersNeverAppear) {
  story::Story s = kDoorStory;
  s.Questions = {{"Q1", "Кто?", "Дворецкий"}};
  for (const auto& moves : std::vector<std::vector<std::string>>{{}, {"P"}, {"P", "H", "Q1"}}) {
    const story::Story view = Tell(s, moves);
    ASSERT_EQ(view.Questions.size(), 1u);
    EXPECT_EQ(view.Questions[0].Answer, "");
  }
}

// Case, hyphens, brackets and outer spaces do not count in a match, nor does Latin against a
// Cyrillic look-alike: "([h2])" finds "Н-2". A found entry shows the stored code, while "zz" stays
// as typed.
TEST_P(StorytellerTest, MatchesNormalisedCodesAndShowsTheStoredCode) {
  const story::Story s = S({P("A1", false, {}, {}, {{"Фото ([X1])", "https://files/f.jpg", "image"}}), P("Н-2")});
  const story::Story view = Tell(s, {"a-1", "([h2])", "zz", " А1 "});
  ASSERT_EQ(view.Places.size(), 4u);
  EXPECT_EQ(view.Places[0].Code, "A1");
  EXPECT_EQ(view.Places[0].Name, "Место A1");
  EXPECT_EQ(view.Places[0].Text, "Текст A1");
  EXPECT_EQ(view.Places[0].Image, "https://files/A1.png");
  EXPECT_EQ(view.Places[0].Applications, (std::vector<Application>{{"Фото", "https://files/f.jpg", "image"}}));
  EXPECT_EQ(view.Places[1].Code, "Н-2");
  EXPECT_TRUE(IsNotFound(view.Places[2], "zz"));
  EXPECT_EQ(view.Places[3].Code, "A1");
}

TEST_P(StorytellerTest, GivesOneEntryPerMoveInOrder) {
  const story::Story s = S({P("A"), P("B")});
  EXPECT_EQ(Codes(Tell(s, {"A", "A", "x", "B", "a", "x"})), (std::vector<std::string>{"A", "A", "!x", "B", "A", "!x"}));
}

TEST_P(StorytellerTest, OpensHiddenPlacesOnlyRightAfterTheDoorsPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> moves;
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> doors;
  };
  // Two comparisons are at work. Normalised codes decide which place a move means, and exact bytes
  // decide whether it went through a door of the entry before. So "h" after "P" finds H, which is
  // enough to keep P's doors unlisted, but it differs from the door's "H" and the place stays
  // shut. In the last case H opens twice: using a door does not close that door itself.
  const Case cases[] = {
      {"door listed at the last move", {"P"}, {"P"}, {{"H"}}},
      {"through the door", {"P", "H"}, {"P", "H"}, {{}, {}}},
      {"hidden place typed directly", {"H"}, {"!H"}, {{}}},
      {"a move in between", {"P", "X", "H"}, {"P", "!X", "!H"}, {{"H"}, {}, {}}},
      {"hidden place typed after itself", {"P", "H", "H"}, {"P", "H", "!H"}, {{}, {}, {}}},
      {"lower-case door code resolves but does not open", {"P", "h"}, {"P", "!h"}, {{}, {}}},
      {"back and through again", {"P", "H", "P", "H"}, {"P", "H", "P", "H"}, {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const story::Story view = Tell(kDoorStory, c.moves);
    EXPECT_EQ(Codes(view), c.codes);
    EXPECT_EQ(Doors(view), c.doors);
  }
}

TEST_P(StorytellerTest, RevealedHiddenPlaceIsShownAsNotHidden) {
  const story::Story view = Tell(kDoorStory, {"P", "H"});
  ASSERT_EQ(view.Places.size(), 2u);
  EXPECT_FALSE(view.Places[1].Hidden);
  EXPECT_EQ(view.Places[1].Name, "Место H");
}

// The match is settled by the first place in story order whose normalised code is equal, before
// hiding is looked at. That holds even for "a-1", which equals the second place's code byte for
// byte.
TEST_P(StorytellerTest, AHiddenFirstMatchIsNotPassedOverForALaterPlace) {
  const story::Story s = S({P("A1", true), P("a-1")});
  EXPECT_EQ(Codes(Tell(s, {"a1"})), (std::vector<std::string>{"!a1"}));
  EXPECT_EQ(Codes(Tell(s, {"a-1"})), (std::vector<std::string>{"!a-1"}));
}

TEST_P(StorytellerTest, GoingThroughOneDoorClosesTheOthers) {
  const story::Story s = S({P("P", false, {D("H1"), D("H2"), D("Q")}), P("H1", true), P("H2", true), P("Q")});
  struct Case {
    std::string name;
    std::vector<std::string> moves;
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> doors;
  };
  // Take P, H1, P, Q, P, H1. Going to H1 closes H2 and Q, so Q is refused; yet the attempt still
  // counts as using Q's door and closes H1, so the last H1 is refused as well. After P, H1, P the
  // list at P is empty because the used H1 is missing from it too, not just the closed H2 and Q.
  const Case cases[] = {
      {"all doors before any use", {"P"}, {"P"}, {{"H1", "H2", "Q"}}},
      {"other door refused later", {"P", "H1", "P", "H2"}, {"P", "H1", "P", "!H2"}, {{}, {}, {}, {}}},
      {"no doors at P after a use", {"P", "H1", "P"}, {"P", "H1", "P"}, {{}, {}, {}}},
      // a closed door code is refused even for a place that is not hidden
      {"closed code of a visible place", {"P", "H1", "Q"}, {"P", "H1", "!Q"}, {{}, {}, {}}},
      // h resolves to H1, so the use counts, but it is not the door's code, so H1 stays shut
      {"use by another spelling still closes", {"P", "h1", "P", "H2"}, {"P", "!h1", "P", "!H2"}, {{}, {}, {}, {}}},
      // closing compares bytes: another spelling of a closed code is not refused as closed
      {"closed code typed otherwise", {"P", "H1", "q"}, {"P", "H1", "Q"}, {{}, {}, {}}},
      {"using two doors closes both",
       {"P", "H1", "P", "Q", "P", "H1"},
       {"P", "H1", "P", "!Q", "P", "!H1"},
       {{}, {}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const story::Story view = Tell(s, c.moves);
    EXPECT_EQ(Codes(view), c.codes);
    EXPECT_EQ(Doors(view), c.doors);
  }
}

// An entry's doors depend on the move after it. With no next move, or one that matches no place,
// such as "zz", they can be listed; when the next code matches a place, as C does here without any
// door to it, the list stays empty. Coming back to P as the last move shows both doors, since none
// was used.
TEST_P(StorytellerTest, ListsDoorsOnlyWhenTheNextMoveLeadsNowhere) {
  const story::Story s = S({P("P", false, {D("A"), D("B")}), P("A"), P("B"), P("C")});
  struct Case {
    std::vector<std::string> moves;
    std::vector<std::vector<std::string>> doors;
  };
  const Case cases[] = {
      {{"P", "zz"}, {{"A", "B"}, {}}},
      {{"P", "C"}, {{}, {}}},  // no door passes the filter
      {{"P", "A"}, {{}, {}}},  // the door used
      {{"P", "C", "P"}, {{}, {}, {"A", "B"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Doors(Tell(s, c.moves)), c.doors) << testing::PrintToString(c.moves);
}

// H needs both K and L. Q gives K and T gives L, so P lists H once both have been visited; with K
// alone just R is listed. Keys gathered on earlier moves count, not just those of the move before.
TEST_P(StorytellerTest, ListedDoorsNeedEveryKeyButPassingNeedsNone) {
  const story::Story s = S({P("P", false, {D("H", {{"K"}, {"L"}}), D("R")}), P("Q", false, {}, {{"K"}}),
                            P("T", false, {}, {{"L"}}), P("H", true), P("R")});
  struct Case {
    std::vector<std::string> moves;
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> doors;
  };
  const Case cases[] = {
      {{"P"}, {"P"}, {{"R"}}},
      {{"Q", "P"}, {"Q", "P"}, {{}, {"R"}}},
      {{"Q", "T", "P"}, {"Q", "T", "P"}, {{}, {}, {"H", "R"}}},
      {{"P", "H"}, {"P", "H"}, {{}, {}}},  // no keys, still through
  };
  for (const Case& c : cases) {
    const story::Story view = Tell(s, c.moves);
    EXPECT_EQ(Codes(view), c.codes);
    EXPECT_EQ(Doors(view), c.doors);
    for (const Place& e : view.Places) {
      EXPECT_TRUE(e.Keys.empty());
      for (const Door& d : e.Doors) EXPECT_TRUE(d.Keys.empty());
    }
  }
  // listed doors carry the stored name
  EXPECT_EQ(Tell(s, {"P"}).Places[0].Doors, (std::vector<Door>{{"R", "Дверь R", {}}}));
}

TEST_P(StorytellerTest, HiddenPlaceTypedDirectlyGivesKeys) {
  // G is refused, yet its key K is gathered, and the door to W then appears at P. The check
  // without G shows that the door is missing when the key is.
  const story::Story s = S({P("P", false, {D("W", {{"K"}})}), P("G", true, {}, {{"K"}}), P("W")});
  const story::Story view = Tell(s, {"G", "P"});
  EXPECT_EQ(Codes(view), (std::vector<std::string>{"!G", "P"}));
  EXPECT_EQ(Doors(view), (std::vector<std::vector<std::string>>{{}, {"W"}}));
  EXPECT_EQ(Doors(Tell(s, {"P"})), (std::vector<std::vector<std::string>>{{}}));
}

TEST_P(StorytellerTest, ClosedDoorCodeGivesKeys) {
  const story::Story s = S(
      {P("P", false, {D("A"), D("B")}), P("A"), P("B", false, {}, {{"K"}}), P("Z", false, {D("Y", {{"K"}})}), P("Y")});
  // Going from P to A closes B. The move to B is refused but still hands over K, which the door at
  // Z needs, so Y is listed there.
  const story::Story view = Tell(s, {"P", "A", "B", "Z"});
  EXPECT_EQ(Codes(view), (std::vector<std::string>{"P", "A", "!B", "Z"}));
  EXPECT_EQ(Doors(view).back(), std::vector<std::string>{"Y"});
}

TEST_P(StorytellerTest, GivesEachEvidenceOnceInTheFirstRevealedEntry) {
  const Application photo{"Фото", "https://files/1.jpg", "image"};
  const Application marked{"Письмо ([A1])", "https://files/2.pdf", "pdf"};
  const story::Story s = S({P("A", false, {}, {}, {photo, marked}), P("B", false, {}, {}, {photo, {"Запись", "u", ""}}),
                            P("H", true, {}, {}, {{"Улика", "h", "image"}})});
  const story::Story view = Tell(s, {"H", "A", "B", "A", "B"});
  ASSERT_EQ(view.Places.size(), 5u);
  EXPECT_TRUE(view.Places[0].Applications.empty());  // refused: nothing given
  EXPECT_EQ(view.Places[1].Applications, (std::vector<Application>{photo, {"Письмо", "https://files/2.pdf", "pdf"}}));
  EXPECT_EQ(view.Places[2].Applications, (std::vector<Application>{{"Запись", "u", ""}}));
  EXPECT_TRUE(view.Places[3].Applications.empty());  // the marked name does not come back
  EXPECT_TRUE(view.Places[4].Applications.empty());
}

TEST_P(StorytellerTest, TwoItemsOfOnePlaceWithOneNameBothShow) {
  // The check looks at what earlier entries showed, not at items of the same entry, so two photos
  // with one name and different files appear together on the first visit and neither on the
  // second.
  const story::Story s = S({P("A", false, {}, {}, {{"Фото", "1", ""}, {"Фото", "2", ""}})});
  const story::Story view = Tell(s, {"A", "A"});
  EXPECT_EQ(view.Places[0].Applications.size(), 2u);
  EXPECT_TRUE(view.Places[1].Applications.empty());
}

TEST_P(StorytellerTest, PlacesWithManyDoorsFollowTheSameRules) {
  std::vector<Door> doors;
  std::vector<Place> places{P("P")};
  for (int i = 0; i < 12; ++i) {
    doors.push_back(D("H" + std::to_string(i)));
    places.push_back(P("H" + std::to_string(i), true));
  }
  places[0].Doors = doors;
  const story::Story s = S(places);
  // H3 is refused because going to H7 closed it, but trying it closes H7 in turn, so the final H7
  // is refused too.
  EXPECT_EQ(Codes(Tell(s, {"P", "H7", "P", "H3", "P", "H7"})),
            (std::vector<std::string>{"P", "H7", "P", "!H3", "P", "!H7"}));
  EXPECT_EQ(Doors(Tell(s, {"P"}))[0].size(), 12u);
  EXPECT_EQ(Codes(Tell(s, {"P", "h7"})), (std::vector<std::string>{"P", "!h7"}));
}

TEST_P(StorytellerTest, LeavesTheScenarioUntouched) {
  story::Story s = S({P("P", false, {D("H", {{"K"}})}, {{"K"}}, {{"Фото ([A1])", "x", ""}}), P("H", true)});
  s.Introduction = story::Introduction{"([A1])", ""};
  s.Questions = {{"Q", "t", "a"}};
  const story::Story before = s;
  // The moves touch doors, keys, evidence and marked text, so a storyteller that worked on the
  // scenario in place would be caught here. Writing to the view afterwards shows that it holds its
  // own copy of the name.
  story::Story view = Tell(s, {"P", "H", "P"});
  EXPECT_EQ(s, before);
  view.Places[0].Name = "changed";
  EXPECT_EQ(s, before);
}

// The returned names become part of the test names, so they have to be unique and made of letters,
// digits and underscores; without this function the two runs would be told apart by index.
INSTANTIATE_TEST_SUITE_P(Both, StorytellerTest, testing::ValuesIn(Implementations()),
                         [](const testing::TestParamInfo<Implementation>& i) { return i.param.name; });

}  // namespace
}  // namespace quillmoor::storytelling
