/*
 * Checks how text, answers and evidence are measured and when they are refused. Strings built by
 * Repeat go to the character counters, to the story and scenario checks and to the budget for a
 * team's answers, mostly in two-byte Russian letters, so that bytes taken for characters would
 * fail a case. Two units are in play: story and scenario fields are bounded in characters, a
 * team's answers and evidence in bytes. The tests share no state, and refusals are matched against
 * a named error or its exact Russian text.
 */
#include "internal/modules/limits/limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::limits {
namespace {

using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;

// n counts pieces, not bytes or characters: a two-byte letter repeated 256 times gives 512 bytes,
// and n of 0 gives an empty string.
std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(FitsChars, CountsCodePointsNotBytes) {
  const struct {
    std::string text;
    // The bound is inclusive: a text of exactly max characters fits, and with max 0 only the empty
    // text does.
    std::size_t max;
    bool fits;
  } cases[] = {
      {"", 0, true},
      {"a", 0, false},
      {Repeat("a", 256), 256, true},
      {Repeat("a", 257), 256, false},
      // Two bytes a letter: 256 letters are 512 bytes and still fit.
      {Repeat("ж", 256), 256, true},
      {Repeat("ж", 257), 256, false},
      // Three and four bytes a character.
      {Repeat("€", 256), 256, true},
      {Repeat("😀", 256), 256, true},
      {Repeat("😀", 257), 256, false},
      {Repeat("ж", 255) + "a", 256, true},
      {Repeat("ж", 255) + "ab", 256, false},
      // A byte that is no UTF-8 counts as one character.
      {Repeat("\xff", 256), 256, true},
      {Repeat("\xff", 257), 256, false},
      {Repeat("\x80", 257), 256, false},
      // A cut sequence at the end: two stray bytes, two characters.
      {Repeat("ж", 255) + "\xd0", 256, true},
      {Repeat("ж", 255) + "\xd0\xd0", 256, false},
  };
  for (const auto& c : cases) {
    // The message gives sizes rather than the text, which in some cases is not valid UTF-8.
    EXPECT_EQ(FitsChars(c.text, c.max), c.fits) << c.text.size() << " bytes, max " << c.max;
  }
}

// The count is capped at the bound, so a result equal to the bound means at least that many: three
// letters under a bound of 2 give 2. The result alone does not tell a text that just fits from one
// that is too long.
TEST(CountChars, StopsAtTheBound) {
  EXPECT_EQ(CountChars("жжж", 10), 3u);
  EXPECT_EQ(CountChars("жжж", 2), 2u);
  EXPECT_EQ(CountChars(Repeat("😀", 1000), 5), 5u);
}

// The texts are compared whole, numbers included, so a changed limit or wording must be changed
// here too.
TEST(TooLongText, NamesTheFieldAndTheLimit) {
  EXPECT_EQ(TooLongText("Код хода", kCodeChars), "Код хода длиннее 256 символов");
  EXPECT_EQ(scenarios_service::ErrPlaceTextTooLong.Text(), "Текст точки длиннее 100000 символов");
  EXPECT_EQ(scenarios_service::ErrStoryTooLarge.Text(), "История сценария больше 8 МиБ");
}

// Every field of a story at its limit passes and one character over is refused with its own
// error, the text in Russian letters (two bytes each).
TEST(StoryChecks, EachFieldAtItsLimitAndOneOver) {
  using namespace scenarios_service;
  const struct {
    const char* field;
    std::size_t max;
    // Writes the value into one field of the story it is given. The setters use index 0 and
    // dereference Introduction without a check, so the story must have an introduction, a
    // question, and a place with an application, a door with a key, and a key of its own.
    std::function<void(story::Story&, const std::string&)> set;
    // Several fields share an error: door keys and place keys have one, and so do place images,
    // evidence files and the introduction's audio. The error alone does not say which case failed;
    // the trace with the field's name does.
    const Error& tooLong;
  } cases[] = {
      {"place code", kCodeChars, [](story::Story& s, const std::string& v) { s.Places[0].Code = v; },
       ErrPlaceCodeTooLong},
      {"place name", kNameChars, [](story::Story& s, const std::string& v) { s.Places[0].Name = v; },
       ErrPlaceNameTooLong},
      {"place text", kTextChars, [](story::Story& s, const std::string& v) { s.Places[0].Text = v; },
       ErrPlaceTextTooLong},
      {"place image", kFileReferenceChars, [](story::Story& s, const std::string& v) { s.Places[0].Image = v; },
       ErrFileReferenceTooLong},
      {"evidence name", kNameChars, [](story::Story& s, const std::string& v) { s.Places[0].Applications[0].Name = v; },
       ErrEvidenceNameTooLong},
      {"evidence file", kFileReferenceChars,
       [](story::Story& s, const std::string& v) { s.Places[0].Applications[0].Image = v; }, ErrFileReferenceTooLong},
      {"door code", kCodeChars, [](story::Story& s, const std::string& v) { s.Places[0].Doors[0].Code = v; },
       ErrDoorCodeTooLong},
      {"door name", kNameChars, [](story::Story& s, const std::string& v) { s.Places[0].Doors[0].Name = v; },
       ErrDoorNameTooLong},
      {"door key", kNameChars, [](story::Story& s, const std::string& v) { s.Places[0].Doors[0].Keys[0].Name = v; },
       ErrKeyNameTooLong},
      {"place key", kNameChars, [](story::Story& s, const std::string& v) { s.Places[0].Keys[0].Name = v; },
       ErrKeyNameTooLong},
      {"introduction text", kTextChars, [](story::Story& s, const std::string& v) { s.Introduction->Text = v; },
       ErrIntroTextTooLong},
      {"introduction audio", kFileReferenceChars,
       [](story::Story& s, const std::string& v) { s.Introduction->Audio = v; }, ErrFileReferenceTooLong},
      {"question code", kCodeChars, [](story::Story& s, const std::string& v) { s.Questions[0].Code = v; },
       ErrQuestionCodeTooLong},
      {"question text", kTextChars, [](story::Story& s, const std::string& v) { s.Questions[0].Text = v; },
       ErrQuestionTextTooLong},
      {"question answer", kTextChars, [](story::Story& s, const std::string& v) { s.Questions[0].Answer = v; },
       ErrQuestionAnswerTooLong},
  };
  // Every list that a setter indexes has one element here; removing one would make a setter write
  // outside the list. All values are short, so only the field a case changes can reach its limit.
  const story::Story base{
      .Introduction = story::Introduction{"Вступление", "intro.mp3"},
      .Places = {story::Place{.Code = "A1",
                              .Name = "Вход",
                              .Text = "Текст",
                              .Image = "a.png",
                              .Hidden = false,
                              .Applications = {{"Фото", "photo.png", "image"}},
                              .Doors = {{"B2", "Дверь", {{"Ключ"}}}},
                              .Keys = {{"Ключ"}}}},
      .Questions = {{"q1", "Кто?", "Он"}},
  };
  // The unchanged story has to pass first, otherwise a refusal below could come from the base and
  // not from the field under test.
  ASSERT_THAT(CheckStory(base), IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    story::Story at = base;
    c.set(at, Repeat("ж", c.max));
    EXPECT_THAT(CheckStory(at), IsOk());
    // Starts again from the base, so that the only difference from the passing copy is one more
    // letter in the same field.
    story::Story over = base;
    c.set(over, Repeat("ж", c.max + 1));
    EXPECT_THAT(CheckStory(over), FailsWith(c.tooLong));
  }
}

// All three fields pass together at their limits. Then each goes one over while the other two are
// empty, so the refusal can only be about that field; it also shows that an empty name does not
// get refused ahead of a long description.
TEST(StoryChecks, TheScenarioFields) {
  using namespace scenarios_service;
  EXPECT_THAT(
      CheckScenarioFields(Repeat("ж", kNameChars), Repeat("ж", kDescriptionChars), Repeat("a", kFileReferenceChars)),
      IsOk());
  EXPECT_THAT(CheckScenarioFields(Repeat("ж", kNameChars + 1), "", ""), FailsWith(ErrScenarioNameTooLong));
  EXPECT_THAT(CheckScenarioFields("", Repeat("ж", kDescriptionChars + 1), ""), FailsWith(ErrDescriptionTooLong));
  EXPECT_THAT(CheckScenarioFields("", "", Repeat("a", kFileReferenceChars + 1)), FailsWith(ErrFileReferenceTooLong));
}

TEST(StoryChecks, AStoryHoldsAtMostItsQuestions) {
  using namespace scenarios_service;
  // Codes run q0, q1 and on, all different, so that only the number of questions can be at fault.
  // The story has no places and no introduction, which CheckStory accepts, as the case of zero
  // questions shows.
  auto questions = [](std::size_t n) {
    story::Story s;
    for (std::size_t i = 0; i < n; ++i) s.Questions.push_back({"q" + std::to_string(i), "Кто?", "Он"});
    return s;
  };
  EXPECT_THAT(CheckStory(questions(0)), IsOk());
  EXPECT_THAT(CheckStory(questions(kStoryQuestions)), IsOk());
  EXPECT_THAT(CheckStory(questions(kStoryQuestions + 1)), FailsWith(ErrTooManyQuestions));
  EXPECT_EQ(ErrTooManyQuestions.Text(), "В истории сценария может быть не больше 50 вопросов");
}

// A team's answers are measured as they would stand after the submit: a code's new text
// replaces its old one, the later of two texts for one code stands, bytes and not characters.
TEST(TeamAnswersBudget, MeasuresTheAnswersAsTheyWouldStand) {
  using game_service::Answer;
  using game_service::CheckAnswersBudget;
  using game_service::CountAnswersBytes;
  using game_service::ErrTeamAnswersTooLarge;
  auto row = [](std::string code, std::string text) {
    return repos::TeamAnswer{.TeamId = 1, .QuestionCode = std::move(code), .Text = std::move(text), .Score = {}};
  };
  const std::size_t half = kTeamAnswerBytes / 2;
  // This is exactly half the budget only while the budget divides by four. With 40960 bytes, half
  // would be 20480 and the text 10240 letters.
  const std::string halfText = Repeat("ж", half / 2);  // two bytes a letter
  const struct {
    const char* what;
    std::vector<repos::TeamAnswer> stored;
    std::vector<Answer> submitted;
    // Sums of text bytes only, the question codes left out: a stored answer of three Russian
    // letters is 6, and a second one under another code makes 12.
    std::size_t before, after;
    // A refusal needs both: the sum after is over the budget and larger than the sum before. From
    // 2 * half + 2, going to 2 * half + 1 passes although it is still over, and going to 2 * half
    // + 3 is refused.
    bool refused;
  } cases[] = {
      {"nothing yet", {}, {}, 0, 0, false},
      {"a new answer adds", {row("q1", "абв")}, {{"q2", "где"}}, 6, 12, false},
      {"a code's new text replaces the old", {row("q1", "абв")}, {{"q1", "д"}}, 6, 2, false},
      {"the later of two texts stands", {}, {{"q1", "абв"}, {"q1", "д"}}, 0, 2, false},
      {"an empty text takes nothing", {row("q1", "абв")}, {{"q1", ""}}, 6, 0, false},
      {"exactly the budget", {row("q1", halfText)}, {{"q2", halfText}}, half, 2 * half, false},
      {"one byte over", {row("q1", halfText)}, {{"q2", halfText + "a"}}, half, 2 * half + 1, true},
      {"over in one submit", {}, {{"q1", halfText}, {"q2", halfText}, {"q3", "a"}}, 0, 2 * half + 1, true},
      // Stored over the budget before it: may shrink or stay, not grow.
      {"old answers shrink",
       {row("q1", halfText + halfText + "ab")},
       {{"q1", halfText + halfText + "a"}},
       2 * half + 2,
       2 * half + 1,
       false},
      {"old answers stay",
       {row("q1", halfText + halfText + "ab")},
       {{"q1", halfText + halfText + "ab"}},
       2 * half + 2,
       2 * half + 2,
       false},
      {"old answers grow", {row("q1", halfText + halfText + "ab")}, {{"q2", "a"}}, 2 * half + 2, 2 * half + 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const game_service::AnswersBytes bytes = CountAnswersBytes(c.stored, c.submitted);
    // Both sums are checked before the verdict, so a wrong count can be told from a wrong decision
    // on a right count.
    EXPECT_EQ(bytes.before, c.before);
    EXPECT_EQ(bytes.after, c.after);
    if (c.refused) {
      EXPECT_THAT(CheckAnswersBudget(bytes), FailsWith(ErrTeamAnswersTooLarge));
    } else {
      EXPECT_THAT(CheckAnswersBudget(bytes), IsOk());
    }
  }
}

TEST(GameBounds, TheRefusalsAndWhatEvidenceWeighs) {
  using namespace game_service;
  EXPECT_EQ(ErrTooManyTeams.Text(), "В игре уже 250 команд, больше нельзя");
  EXPECT_EQ(ErrTeamAnswersTooLarge.Text(), "Ответы команды вместе заняли бы больше 40 КиБ, ответы не сохранены");
  EXPECT_EQ(ErrTeamEvidenceTooLarge.Text(), "Невыданные улики команды заняли бы больше 128 КиБ, ход не сделан");
  // Bytes of the name, the reference and the kind, the domain before the reference, the framing.
  EXPECT_EQ(EvidenceRowBytes("Фото", "a.png", "image", 26), 8 + 5 + 5 + 26 + kEvidenceRowBytes);
  // With all parts empty the fixed framing remains. In the sum above, the name counts 8 because
  // its four Russian letters take two bytes each.
  EXPECT_EQ(EvidenceRowBytes("", "", "", 0), kEvidenceRowBytes);
}

}  // namespace
}  // namespace quillmoor::limits
