/*
 * Checks the JSON form of a story in both directions. One richly filled story, built by a helper,
 * is written out, compared with literal text and with the dump of the JSON tree, and read back to
 * an equal value. Smaller cases pin the corners: which empty members are left out, how empty lists
 * look in the two list modes, and which input is refused with what message. Refusals come back as
 * error results whose text carries the "story: " prefix.
 */
#include "internal/modules/story/story.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::story {
namespace {

using ::quillmoor::test::IsOk;

Story RichStory() {
  Story s;
  s.Introduction = Introduction{"Вступление\n    ([A1]) текст", "https://files/intro.mp3"};
  Place p;
  p.Code = "A-1";
  p.Name = "Вход";
  p.Text = "Текст \"в кавычках\"";
  p.Image = "img.png";
  p.Hidden = true;
  p.Applications = {{"Фото", "photo.jpg", "image"}, {"Запись", "rec", ""}};
  p.Doors = {{"B2", "Дверь", {{"K1"}, {"K2"}}}, {"C3", "Окно", {}}};
  p.Keys = {{"K3"}};
  s.Places = {p, Place{"B2", "", "", "", false, {}, {}, {}}};
  s.Questions = {{"Q1", "Кто?", "Дворецкий"}};
  return s;
}

// Place B2 has no applications and that member vanishes, while its empty doors and keys are still
// written as [] and hidden as false. An empty file_type is dropped too, as for "Запись", but an
// empty name, text or image is kept as "".
TEST(StorySerialize, WritesMembersInOrderWithTheOmissionRules) {
  const auto text = Serialize(RichStory());
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(
      *text,
      R"({"introduction":{"text":"Вступление\n    ([A1]) текст","audio":"https://files/intro.mp3"},)"
      R"("places":[{"code":"A-1","name":"Вход","text":"Текст \"в кавычках\"","image":"img.png","hidden":true,)"
      R"("applications":[{"name":"Фото","image":"photo.jpg","file_type":"image"},{"name":"Запись","image":"rec"}],)"
      R"("doors":[{"code":"B2","name":"Дверь","keys":[{"name":"K1"},{"name":"K2"}]},{"code":"C3","name":"Окно","keys":[]}],)"
      R"("keys":[{"name":"K3"}]},)"
      R"({"code":"B2","name":"","text":"","image":"","hidden":false,"doors":[],"keys":[]}],)"
      R"("questions":[{"code":"Q1","text":"Кто?","answer":"Дворецкий"}]})");
}

TEST(StorySerialize, LeavesOutAbsentIntroductionEmptyAudioAndNoQuestions) {
  struct Case {
    std::string name;
    Story story;
    std::string want;
  };
  Story with_intro;
  // An introduction that is set but empty still counts as present, so it is written with an empty
  // text and just its audio is dropped.
  with_intro.Introduction = Introduction{"", ""};
  const Case cases[] = {
      {"empty", Story{}, R"({"places":[]})"},
      {"intro without audio", with_intro, R"({"introduction":{"text":""},"places":[]})"},
  };
  for (const Case& c : cases) {
    const auto text = Serialize(c.story);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(StorySerialize, TeamViewWritesEmptyWrittenListsAsNull) {
  Story view;
  EXPECT_EQ(Serialize(view, EmptyLists::kNull).value(), R"({"places":null})");

  // A1 has empty doors and keys and both turn to null; its empty applications are still left out,
  // not written as null. In B2 the doors list is filled, yet the keys inside its door are null, so
  // the mode reaches nested lists.
  view.Places = {Place{"A1", "n", "t", "", false, {}, {}, {}},
                 Place{"B2", "", "", "", false, {}, {{"C3", "d", {}}}, {}}};
  EXPECT_EQ(
      Serialize(view, EmptyLists::kNull).value(),
      R"({"places":[{"code":"A1","name":"n","text":"t","image":"","hidden":false,"doors":null,"keys":null},)"
      R"({"code":"B2","name":"","text":"","image":"","hidden":false,"doors":[{"code":"C3","name":"d","keys":null}],"keys":null}]})");
}

TEST(StorySerialize, RefusesTextThatIsNotUtf8) {
  Story s;
  s.Places = {Place{"A\xFF", "", "", "", false, {}, {}, {}}};
  const auto text = Serialize(s);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().Text().find("story: "), std::string::npos);
}

TEST(StorySerialize, TheDirectWriterWritesWhatTheTreeDumps) {
  Story controls = RichStory();
  // The length 11 is one more than the ten characters written, so the literal's closing zero byte
  // goes into the text as well. It has to be given by count, since a plain conversion from the
  // literal would stop before that byte.
  controls.Places[0].Text = std::string("\x01\x1f\x7f \\ \t\b\f\r", 11);
  Story empty_intro;
  empty_intro.Introduction = Introduction{"", "a.mp3"};
  for (const Story& s : {RichStory(), controls, empty_intro, Story{}}) {
    for (EmptyLists lists : {EmptyLists::kArray, EmptyLists::kNull}) {
      // Starting from a non-empty string shows that the writer appends and does not overwrite.
      std::string out = "=";
      ASSERT_TRUE(AppendJson(out, s, lists));
      EXPECT_EQ(out, "=" + ToJson(s, lists).dump());
    }
  }
  // An invalid string anywhere refuses the whole story and leaves the output alone, and the
  // refusal reads as the tree's.
  Story bad = RichStory();
  // The bad byte sits in the second key of the first door, so there is valid text before it, and
  // none of that may stay in out.
  bad.Places[0].Doors[0].Keys[1].Name = "K\xC0";
  std::string out = "=";
  EXPECT_FALSE(AppendJson(out, bad));
  EXPECT_EQ(out, "=");
  std::string tree;
  try {
    tree = ToJson(bad).dump();
  } catch (const std::exception& e) {
    tree = e.what();
  }
  const auto text = Serialize(bad);
  ASSERT_FALSE(text);
  // The library's message begins with a bracketed exception id, so the comparison starts after its
  // "] ".
  EXPECT_EQ(text.error().Text(), "story: " + tree.substr(tree.find("] ") + 2));
}

TEST(StoryParse, RoundTripsEveryMember) {
  const Story s = RichStory();
  const auto parsed = Parse(Serialize(s).value());
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(*parsed, s);
  // and the team view form reads back to the same value
  const auto from_view = Parse(Serialize(s, EmptyLists::kNull).value());
  ASSERT_TRUE(from_view);
  EXPECT_EQ(*from_view, s);
}

TEST(StoryParse, TreatsMissingNullAndEmptyAlike) {
  const std::string_view empties[] = {
      R"({})",
      R"(null)",
      R"({"places":null})",
      R"({"places":[]})",
      R"({"introduction":null,"places":null,"questions":null})",
      R"({"questions":[],"unknown":{"deep":[1,2,{"x":null}]},"version":3})",
  };
  for (std::string_view text : empties) {
    const auto s = Parse(text);
    ASSERT_THAT(s, IsOk()) << text;
    EXPECT_EQ(*s, Story{}) << text;
  }

  const auto s = Parse(
      R"({"places":[{"code":"A1","hidden":null,"name":null,"applications":null,"doors":[{"code":"B"}],"keys":[null],"extra":1},)"
      R"(null,{"code":"C","doors":[{"keys":null}],"keys":[]}],"introduction":{},"questions":[{"code":"Q"}]})");
  ASSERT_THAT(s, IsOk());
  Story want;
  // An empty object gives an introduction that is set with empty strings, whereas null leaves it
  // absent. A null inside a list is not skipped: it becomes an element with default values, so the
  // places keep their positions and C stays third.
  want.Introduction = Introduction{};
  want.Places = {Place{"A1", "", "", "", false, {}, {Door{"B", "", {}}}, {Key{}}}, Place{},
                 Place{"C", "", "", "", false, {}, {Door{}}, {}}};
  want.Questions = {Question{"Q", "", ""}};
  EXPECT_EQ(*s, want);
}

TEST(StoryParse, NamesTheMemberOfAWrongShape) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Paths use zero-based indexes, so the bad hidden in the second place is reported as places[1].
  // Values are not converted: neither "true" nor 1 passes for a boolean.
  const Case cases[] = {
      {R"([])", "story: document: expected an object, got array"},
      {R"("story")", "story: document: expected an object, got string"},
      {R"({"places":{}})", "story: places: expected an array, got object"},
      {R"({"places":[1]})", "story: places[0]: expected an object, got number"},
      {R"({"places":[{"code":1}]})", "story: places[0].code: expected a string, got number"},
      {R"({"places":[{},{"hidden":"true"}]})", "story: places[1].hidden: expected a boolean, got string"},
      {R"({"places":[{"hidden":1}]})", "story: places[0].hidden: expected a boolean, got number"},
      {R"({"places":[{"doors":[{"keys":[{"name":false}]}]}]})",
       "story: places[0].doors[0].keys[0].name: expected a string, got boolean"},
      {R"({"places":[{"applications":"x"}]})", "story: places[0].applications: expected an array, got string"},
      {R"({"places":[{"applications":[{"file_type":[]}]}]})",
       "story: places[0].applications[0].file_type: expected a string, got array"},
      {R"({"introduction":"text"})", "story: introduction: expected an object, got string"},
      {R"({"introduction":{"audio":7}})", "story: introduction.audio: expected a string, got number"},
      {R"({"questions":[{"answer":{}}]})", "story: questions[0].answer: expected a string, got object"},
      {R"({"questions":true})", "story: questions: expected an array, got boolean"},
  };
  for (const Case& c : cases) {
    const auto s = Parse(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(StoryParse, RefusesTextThatIsNotJson) {
  // The lone surrogate sits in a member that would otherwise be ignored, so the whole text has to
  // be valid JSON, not just the known members.
  const std::string_view cases[] = {
      "",
      " ",
      "{",
      R"({"places":[})",
      R"({"places":[]} x)",
      "{'places':[]}",
      R"({"places":[],})",
      "{\"places\":[{\"code\":\"\xFF\"}]}",  // not UTF-8
      R"({"a":"\ud800"})",                   // lone surrogate escape
      "{/* note */}",
  };
  for (std::string_view text : cases) {
    const auto s = Parse(text);
    ASSERT_FALSE(s) << testing::PrintToString(std::string(text));
    EXPECT_TRUE(s.error().Text().starts_with("story: invalid JSON: ")) << s.error().Text();
  }
}

TEST(StoryParse, DeepNestingInUnknownMembersIsHarmless) {
  // Code that recursed once per bracket could run out of stack at 100000 levels. The places follow
  // the deep value, so the test also shows that reading goes on after it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto s = Parse(R"({"x":)" + deep + R"(,"places":[{"code":"A"}]})");
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->Places.size(), 1u);
  EXPECT_EQ(s->Places[0].Code, "A");
}

TEST(StoryFromJson, ReadsAnEmbeddedOrderedDocument) {
  const auto doc = nlohmann::ordered_json::parse(R"({"version":1,"story":{"places":[{"code":"A","hidden":true}]}})");
  const auto s = FromJson(doc["story"]);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Places.size(), 1u);
  EXPECT_TRUE(s->Places[0].Hidden);
  EXPECT_EQ(FromJson(nlohmann::json(5)).error().Text(), "story: document: expected an object, got number");
  EXPECT_EQ(ToJson(RichStory()).dump(), Serialize(RichStory()).value());
}

}  // namespace
}  // namespace quillmoor::story
