// The game service on the real stores and the real scenario service: a fresh database with the
// real migrations for every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/modules/story/story.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/integration/repos/repos_fixture.h"
#include "tests/support/game_stack/game_stack.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::game_service::test {

using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using ::quillmoor::test::IsOkAndHolds;
using repos::test::Guard;
using repos::test::Outcome;
using repos::test::Why;

// Ends in a slash because the tests build expected addresses by plain concatenation with a bare
// file name such as letter.png.
inline constexpr const char* kDomain = "https://files.example.org/";

using Stack = quillmoor::test::GameStack;

// Base for tests that need the service stack over a real database. Games and teams are made
// through the service, while Evidence and Moves read the tables with plain SQL, so a check on what
// was stored does not pass through the code under test.
class GameTest : public repos::test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before pool() is used. stack_ then stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    stack_ = std::make_unique<Stack>(pool(), kDomain);
    author_ = MakeUser("author");
  }
  void TearDown() override {
    // The stack was built on the base fixture's pool, so it goes before the base is torn down.
    stack_.reset();
    RepoTest::TearDown();
  }

  GameService& service() { return stack_->service; }
  Stack& stack() { return *stack_; }

  // A scenario row holding the story (stored form: file names without the domain).
  std::int64_t NewScenario(const story::Story& s, const std::string& image_sql = "NULL") {
    std::int64_t id = MakeScenario(author_, "Тайна особняка");
    // image_sql is spliced in as an SQL expression, not as a value: NULL goes bare, a text brings
    // its own quotes, as in 'cover.png'.
    Sql("UPDATE scenarios SET image = " + image_sql + " WHERE id = " + std::to_string(id));
    Result<std::string> text = story::Serialize(s);
    EXPECT_THAT(text, IsOk());
    // A failed serialisation is recorded but not fatal: "{}" is stored instead and the caller
    // still gets an id.
    Result<void> r = stack_->scenarios.UpdateStoryByScenarioID(Guard(), id, text.value_or("{}"));
    EXPECT_THAT(r, IsOk());
    return id;
  }
  std::int64_t NewGame(std::int64_t scenario, const std::string& name = "Игра") {
    Result<std::int64_t> id = service().AddGame(Guard(), name, "Описание", std::chrono::system_clock::now(),
                                                static_cast<std::int32_t>(scenario));
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  game_service::Team NewTeam(std::int64_t game, const std::string& name = "Команда") {
    Result<game_service::Team> t = service().AddTeam(Guard(), author_, game, name);
    EXPECT_THAT(t, IsOk());
    return t.value_or(game_service::Team{});
  }

  // The team's evidence rows as "name|image|file_type|status", oldest first.
  std::vector<std::string> Evidence(std::int64_t team) {
    // string_agg over no rows gives NULL, hence the coalesce. A row with a NULL in one of the
    // joined columns would drop out of the list, since || yields NULL and string_agg skips it.
    std::string rows =
        Sql("SELECT coalesce(string_agg(name || '|' || image || '|' || file_type || '|' || status, E'\\n' ORDER BY id),"
            " '') FROM applications WHERE team_id = " +
            std::to_string(team));
    return Lines(rows);
  }
  std::vector<std::string> Moves(std::int64_t team) {
    return Lines(
        Sql("SELECT coalesce(string_agg(code, E'\\n' ORDER BY created_at, id), '') FROM actions"
            " WHERE team_id = " +
            std::to_string(team)));
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (true) {
      std::size_t end = text.find('\n', start);
      // Without a further newline, end is npos and substr cuts the oversized length at the end of
      // the text: "a\nb" gives "a", then "b".
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::int64_t author_ = 0;

 private:
  std::unique_ptr<Stack> stack_;
};

// Inside the fixture the member Evidence(team) hides this function, so a test body has to write
// test::Evidence.
inline story::Application Evidence(std::string name, std::string image, std::string fileType = "") {
  return story::Application{.Name = std::move(name), .Image = std::move(image), .FileType = std::move(fileType)};
}

inline story::Place MakePlace(std::string code, std::vector<story::Application> apps = {},
                              std::vector<story::Door> doors = {}, bool hidden = false) {
  story::Place p;
  p.Code = std::move(code);
  p.Name = "Место " + p.Code;
  p.Text = "Текст";
  p.Hidden = hidden;
  p.Applications = std::move(apps);
  p.Doors = std::move(doors);
  return p;
}

}  // namespace quillmoor::game_service::test
