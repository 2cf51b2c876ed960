// The entries a telling keeps written give exactly the bytes of the old road: REST's answer
// mapped whole and written by the front's writer, MCP's text written whole and escaped into
// the tool result. Checked after every move of a carried-on telling, over stories with Russian
// text, evidence of each kind, escapes, text that is not UTF-8 (which must take the old road),
// an empty story and a story edited in the middle of a game.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/mapping.h"
#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/rpc/json_codec.h"
#include "internal/platform/text.h"
#include "internal/services/mcp_service/mcp_service.h"
#include "main.pb.h"

namespace quillmoor {
namespace {

namespace pb = ::brindle::quillmoor_server;

const cleaner::Service kCleaner;
const storytelling::Story kStoryteller(kCleaner);

game_service::Game TheGame(std::string name = "Игра «Тёмный \"дом\"»") {
  game_service::Game g;
  g.ID = 7;
  g.Name = std::move(name);
  g.Status = "run";
  return g;
}

// REST's answer as the front wrote it before: the whole story mapped and written.
std::optional<std::string> RestOld(const story::Story& view, const game_service::Game& game) {
  pb::GetTeamStoryRsp rsp;
  *rsp.mutable_story() = app::mapStory(view);
  *rsp.mutable_game() = app::mapGame(game);
  auto json = rpc::MessageToJson(rsp, rpc::JsonWriteOptions{});
  if (!json) return std::nullopt;
  return *json;
}

// REST's answer from the kept entries, as the handler and the front write it now.
std::optional<std::string> RestNew(const story::Story& head, const SharedText& places, const game_service::Game& game) {
  pb::GetTeamStoryRsp rsp;
  *rsp.mutable_story() = app::mapStory(head);
  *rsp.mutable_game() = app::mapGame(game);
  rpc::JsonLists lists;
  lists.Set(pb::Story::descriptor()->FindFieldByName("places"), places);
  auto json = rpc::MessageToJson(rsp, rpc::JsonWriteOptions{.lists = &lists});
  if (!json) return std::nullopt;
  return *json;
}

// MCP's text item as the server wrote it before: storyJSON, then escaped into the reply.
std::optional<std::string> McpOld(const std::string& prefix, const story::Story& view, const game_service::Game& game) {
  auto text = mcp_service::storyJSON(game_service::TeamStory{.Story = view, .Game = game, .Places = std::nullopt});
  if (!text) return std::nullopt;
  std::string out;
  if (!AppendValidJsonString(out, prefix + *text)) return std::nullopt;
  return out;
}

story::Place P(std::string code, std::string name, std::string text) {
  story::Place p;
  p.Code = std::move(code);
  p.Name = std::move(name);
  p.Text = std::move(text);
  return p;
}

story::Story Manor() {
  story::Story s;
  s.Introduction = story::Introduction{"Ночь, гроза. Хозяин пропал ([HALL]).", "https://files.example/intro.mp3"};
  story::Place hall = P("HALL", "Холл", "Табличка на двери: GARDEN. Дверь в кабинет: INKWELL.");
  hall.Image = "https://files.example/hall.png";
  hall.Doors = {{"INKWELL", "Дверь кабинета", {{"Запасной ключ"}}}, {"GARDEN", "В сад", {}}};
  story::Place garden = P("GARDEN", "Сад", "Следы ведут к калитке.");
  garden.Keys = {{"Запасной ключ"}};
  garden.Applications = {{"Фото следов", "https://files.example/steps.png", "image"},
                         {"План усадьбы", "https://files.example/plan.pdf", "pdf"},
                         {"Автоответчик", "https://files.example/call.wav", "audio"},
                         {"Записка", "note.txt", ""}};
  story::Place study = P("INKWELL", "Кабинет", "Стол перевёрнут.\nНа полу чернила.");
  study.Hidden = true;
  study.Applications = {{"Фото следов", "https://files.example/steps2.png", "image"}};
  s.Places = {hall, garden, study};
  s.Questions = {{"WHO", "Кто похитил хозяина?", "Племянник"}, {"HOW", "Каким путём?", "Подземный ход"}};
  return s;
}

story::Story Escapes() {
  story::Story s;
  s.Places = {P("Q", "Кавычки \"и\" \\ слэши", "Строка\nвторая\tтаб \x01 управляющий </script> \u00e9 \U0001F600"),
              P("LONG", "Длинная", std::string(3000, 'x') + " конец")};
  s.Questions = {{"Q1", "Что \"это\"?\r\n", ""}};
  return s;
}

story::Story BadPlace() {
  story::Story s = Manor();
  s.Places.push_back(P("BAD", "Плохая", std::string("текст \xff\xfe обрыв")));
  return s;
}

story::Story BadHead() {
  story::Story s = Manor();
  s.Introduction->Text = std::string("введение \xc3");
  return s;
}

struct Case {
  std::string name;
  story::Story scenario;
  std::vector<std::string> codes;
};

std::vector<Case> Cases() {
  std::vector<std::string> long_game;
  for (int i = 0; i < 120; ++i) long_game.push_back(i % 3 == 0 ? "long" : (i % 3 == 1 ? "Q" : "nowhere"));
  return {
      {"russian, evidence of each kind, doors and keys",
       Manor(),
       {"hall", "GARDEN", "HALL", "INKWELL", "GARDEN", "zz", "HALL"}},
      {"escapes, past a block of kept entries", Escapes(), long_game},
      {"a place that is not UTF-8", BadPlace(), {"HALL", "GARDEN", "BAD", "HALL"}},
      {"an introduction that is not UTF-8", BadHead(), {"HALL", "GARDEN"}},
      {"an empty story", story::Story{}, {"a", "b"}},
  };
}

// Every read of a carried-on telling, after every move (and before the first), both forms.
void ExpectSameBytes(storytelling::Telling& telling, const game_service::Game& game, const std::string& where) {
  const story::Story view = telling.View();
  std::optional<std::string> rest_old = RestOld(view, game);
  std::optional<SharedText> rest = telling.Written(app::RestPlaceForm());
  if (rest) {
    EXPECT_EQ(RestNew(telling.Head(), *rest, game), rest_old) << where;
  } else {
    EXPECT_FALSE(rest_old.has_value()) << where << ": only text that is not UTF-8 takes the old road";
  }
  const std::string prefix = "Подключено к команде 7. Пароль: p \"q\". История команды:\n";
  for (const std::string& pre : {std::string(), prefix}) {
    std::optional<std::string> mcp_old = McpOld(pre, view, game);
    std::optional<SharedText> places = telling.Written(mcp_service::McpPlaceForm());
    std::optional<SharedText> mcp_new = mcp_service::storyJSONString(
        pre, game_service::TeamStory{.Story = telling.Head(), .Game = game, .Places = places});
    if (mcp_new) {
      EXPECT_EQ(mcp_new->Str(), mcp_old) << where;
    } else {
      EXPECT_FALSE(mcp_old.has_value()) << where << ": only text that is not UTF-8 takes the old road";
    }
  }
}

TEST(WrittenStory, KeptEntriesGiveTheOldBytesAfterEveryMove) {
  for (const Case& c : Cases()) {
    auto scenario = std::make_shared<const story::Story>(c.scenario);
    std::unique_ptr<storytelling::Telling> telling = kStoryteller.Begin(scenario);
    ExpectSameBytes(*telling, TheGame(), c.name + ", no moves");
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      telling->Add(c.codes[i]);
      ExpectSameBytes(*telling, TheGame(), c.name + ", move " + std::to_string(i + 1));
    }
  }
}

TEST(WrittenStory, AReadKeepsItsBytesWhileTheTellingGoesOn) {
  auto scenario = std::make_shared<const story::Story>(Escapes());
  std::unique_ptr<storytelling::Telling> telling = kStoryteller.Begin(scenario);
  std::vector<std::pair<SharedText, std::string>> reads;
  for (int i = 0; i < 80; ++i) {
    telling->Add(i % 2 == 0 ? "LONG" : "Q");
    std::optional<SharedText> read = telling->Written(app::RestPlaceForm());
    ASSERT_TRUE(read.has_value());
    reads.emplace_back(*read, read->Str());
  }
  for (const auto& [read, bytes] : reads) EXPECT_EQ(read.Str(), bytes);
}

TEST(WrittenStory, AStoryEditedInTheMiddleOfAGameIsWrittenFromTheNewStory) {
  const std::vector<std::string> codes = {"HALL", "GARDEN", "HALL", "INKWELL"};
  auto before = std::make_shared<const story::Story>(Manor());
  std::unique_ptr<storytelling::Telling> old_telling = kStoryteller.Begin(before);
  for (std::size_t i = 0; i < 2; ++i) old_telling->Add(codes[i]);
  ASSERT_TRUE(old_telling->Written(app::RestPlaceForm()).has_value());
  ASSERT_TRUE(old_telling->Written(mcp_service::McpPlaceForm()).has_value());

  story::Story edited = Manor();
  edited.Places[1].Text = "Следы смыты дождём.";
  edited.Places[0].Doors.pop_back();
  // A telling is of one story: the service begins a new one for the new version.
  std::unique_ptr<storytelling::Telling> telling = kStoryteller.Begin(std::make_shared<const story::Story>(edited));
  for (const std::string& code : codes) {
    telling->Add(code);
    ExpectSameBytes(*telling, TheGame(), "edited, " + code);
  }
  EXPECT_EQ(telling->Written(app::RestPlaceForm())->Str().find("Следы ведут"), std::string::npos);
}

}  // namespace
}  // namespace quillmoor
