/*
 * Runs the four team tools against an in-memory game and compares their answers, mostly word for
 * word. A tool reads its JSON arguments, calls FakePlayer with a context, the team's id and its
 * password, and answers with the story as JSON or with its own name followed by the refusal.
 * FakePlayer records what reaches it, so a test can check what was stored or decoded as well as
 * what was answered. Moves stay in the fake and show up in later stories, which is why table cases
 * build a new Fixture each. The closing tests take story JSON, quoting and the tool listing
 * separately.
 */
#include "internal/services/mcp_service/mcp_service.h"
#include "internal/modules/string_tools/quote.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::mcp_service {
namespace {

using game_service::Answer;
using game_service::TeamStory;
using nlohmann::json;

// One team (id 10, password "crew-code-7") of one game whose status a test sets. Moves and
// answers are kept as a game service would keep them, so a test can see what was stored.
class FakePlayer final : public game_service::GamePlayer {
 public:
  // The deadline is noted before the password is checked, so refused calls are counted too. The
  // code is stored untouched, spaces included, and the game's status is not looked at.
  Result<void> AddTeamAction(const Context& ctx, std::int64_t teamId, const std::string& password,
                             const std::string& code) override {
    deadlines.push_back(ctx.Deadline());
    if (!Known(teamId, password)) return Fail(game_service::ErrTeamNotFound);
    moves.push_back(code);
    return {};
  }
  Result<TeamStory> GetTeamActions(const Context& ctx, std::int64_t teamId, const std::string& password) override {
    deadlines.push_back(ctx.Deadline());
    // Noted before either refusal below, so a test can read the decoded id and password even for a
    // team that does not exist.
    seen.emplace_back(teamId, password);
    // An ended context is reported ahead of a wrong password, and its error text reaches the
    // tool's answer.
    if (auto live = ctx.Err(); !live) return Fail(live.error());
    if (!Known(teamId, password)) return Fail(game_service::ErrTeamNotFound);
    TeamStory out;
    out.Story.Introduction = story::Introduction{"Вступление", ""};
    // Each stored move becomes one place, in order and with repeats kept: A1 gives a place with
    // code A1. Only the exact code door gets a door; the same word with spaces around it does not.
    for (const std::string& m : moves) {
      story::Place p;
      p.Code = m;
      p.Name = "Место " + m;
      if (m == "door") p.Doors.push_back(story::Door{"next", "Дверь", {}});
      out.Story.Places.push_back(std::move(p));
    }
    // The id, the name and the introduction above are repeated in kStoryNoMoves and in the
    // make_move test, and have to change together with them.
    out.Game.ID = 3;
    out.Game.Name = "Игра";
    out.Game.Status = status;
    return out;
  }
  Result<void> SubmitTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password,
                                 const std::vector<Answer>& given) override {
    deadlines.push_back(ctx.Deadline());
    if (!Known(teamId, password)) return Fail(game_service::ErrTeamNotFound);
    // A finished game has its own refusal, so it is tested first; after that any status but run
    // and pause, such as draft, counts as not started.
    if (status == "finish") return Fail(game_service::ErrGameFinished);
    if (status != "run" && status != "pause") return Fail(game_service::ErrGameNotStarted);
    // Appended and not merged by question code, so the size of the list is the number of answers
    // sent, duplicates included.
    answers.insert(answers.end(), given.begin(), given.end());
    return {};
  }

  // The match is exact: other letter case or a space at either end makes the password wrong. This
  // shows whether a tool changed the password on its way here.
  bool Known(std::int64_t teamId, const std::string& password) const {
    return teamId == 10 && password == "crew-code-7";
  }

  // Goes into the story as well, so a test can find it again in the tool's answer.
  std::string status = "run";
  std::vector<std::string> moves;
  std::vector<Answer> answers;
  // Filled by GetTeamActions alone; a move or a submit leaves no trace here unless the story is
  // read after it.
  std::vector<std::pair<std::int64_t, std::string>> seen;
  // One entry for each call of the three methods above, in call order, and empty when the context
  // has no deadline.
  std::vector<std::optional<Context::Clock::time_point>> deadlines;
};

mcp::SessionCodec Codec() { return *mcp::SessionCodec::FromSecret("s3cret"); }

struct Fixture {
  // Has to stay above service: members are built in the order they are declared, and service is
  // given player when it is built.
  FakePlayer player;
  MCPService service{player, Codec()};
};

// The full answer for a team without moves in a running game. An empty list of places is written
// as null, while the empty audio and the absent questions get no key at all. It is compared as
// text, so the order of keys counts.
const std::string kStoryNoMoves =
    R"({"story":{"introduction":{"text":"Вступление"},"places":null},"game":{"id":3,"name":"Игра","status":"run"}})";

TEST(McpService, ConnectReadsTheLinkAndAnswersTheStory) {
  struct Case {
    // Path and query are decoded before use, so %31%30 is team 10 and crew%2Dcode-7 is the right
    // password. When password is given twice the first one counts. The id may carry a plus sign
    // and must fit a signed 64-bit integer: 9223372036854775808 is one too many.
    std::string url;
    // A bad escape in the path is a parse error that quotes the link, but in the query it only
    // loses that parameter, so password=%zz is refused as a missing password. A long id is cut
    // when quoted: of 5000 nines 256 are shown, then an ellipsis after the closing quote.
    std::string text;  // the whole answer
    bool error;
  } cases[] = {
      {"/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"https://quillmoor.example.org/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"http://127.0.0.1:1/team-story/10?x=1&password=crew-code-7&password=other#frag",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"/team-story/%31%30?password=crew%2Dcode-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"/team-story/+10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"team-story/10?password=crew-code-7", "connect: невалидная ссылка: путь должен быть /team-story/{id}", true},
      {" /team-story/10?password=crew-code-7", "connect: невалидная ссылка: путь должен быть /team-story/{id}", true},
      {"/story/10?password=crew-code-7", "connect: невалидная ссылка: путь должен быть /team-story/{id}", true},
      {"mailto:team-story/10", "connect: невалидная ссылка: путь должен быть /team-story/{id}", true},
      {"/team-story/?password=crew-code-7",
       R"(connect: невалидная ссылка: отсутствует id команды в пути "/team-story/")", true},
      {"https://h/team-story/", R"(connect: невалидная ссылка: отсутствует id команды в пути "/team-story/")", true},
      {"/team-story/abc?password=crew-code-7",
       R"(connect: невалидная ссылка: id команды "abc" — не целое неотрицательное число)", true},
      {"/team-story/-10?password=crew-code-7",
       R"(connect: невалидная ссылка: id команды "-10" — не целое неотрицательное число)", true},
      {"/team-story/10/?password=crew-code-7",
       R"(connect: невалидная ссылка: id команды "10/" — не целое неотрицательное число)", true},
      {"/team-story/10/moves?password=crew-code-7",
       R"(connect: невалидная ссылка: id команды "10/moves" — не целое неотрицательное число)", true},
      {"/team-story/1%200?password=crew-code-7",
       R"(connect: невалидная ссылка: id команды "1 0" — не целое неотрицательное число)", true},
      {"/team-story/9223372036854775808?password=x",
       R"(connect: невалидная ссылка: id команды "9223372036854775808" — не целое неотрицательное число)", true},
      {"/team-story/%22%5C%09?password=x",
       R"(connect: невалидная ссылка: id команды "\"\\\t" — не целое неотрицательное число)", true},
      {"/team-story/10", "connect: невалидная ссылка: отсутствует query-параметр password", true},
      {"/team-story/10?password=", "connect: невалидная ссылка: отсутствует query-параметр password", true},
      {"/team-story/10?Password=crew-code-7", "connect: невалидная ссылка: отсутствует query-параметр password", true},
      {"/team-story/10?password=%zz", "connect: невалидная ссылка: отсутствует query-параметр password", true},
      {"/team-story/10?password=a;b", "connect: невалидная ссылка: отсутствует query-параметр password", true},
      {"", "connect: требуется url", true},
      {"  \t ", "connect: требуется url", true},
      {"/team-story/10?password=crew-code-7\n",
       R"(connect: невалидная ссылка: parse "/team-story/10?password=crew-code-7\n": invalid control character in URL)",
       true},
      {"/team-story/1%zz?password=x",
       R"(connect: невалидная ссылка: parse "/team-story/1%zz?password=x": invalid URL escape "%zz")", true},
      {"/team-story/1%4?password=x",
       R"(connect: невалидная ссылка: parse "/team-story/1%4?password=x": invalid URL escape "%4")", true},
      {":/team-story/1?password=x",
       R"(connect: невалидная ссылка: parse ":/team-story/1?password=x": missing protocol scheme)", true},
      {"1:2/team-story/1",
       R"(connect: невалидная ссылка: parse "1:2/team-story/1": first path segment in URL cannot contain colon)", true},
      // Hosts no URL parser takes; any host it takes is ignored.
      {"http://a b/team-story/26?password=x",
       R"(connect: невалидная ссылка: parse "http://a b/team-story/26?password=x": invalid character " " in host name)",
       true},
      {"http://h:99999x/team-story/26?password=x",
       R"(connect: невалидная ссылка: parse "http://h:99999x/team-story/26?password=x": invalid port ":99999x" after host)",
       true},
      {"http://[::1", R"(connect: невалидная ссылка: parse "http://[::1": missing ']' in host)", true},
      {"http://[::1]x/team-story/1?password=x",
       R"(connect: невалидная ссылка: parse "http://[::1]x/team-story/1?password=x": invalid port "x" after host)",
       true},
      {"//h%41/team-story/1?password=x",
       R"(connect: невалидная ссылка: parse "//h%41/team-story/1?password=x": invalid URL escape "%41")", true},
      {"http://u{x@h/team-story/1?password=x",
       R"(connect: невалидная ссылка: parse "http://u{x@h/team-story/1?password=x": invalid userinfo)", true},
      {"http://h{/team-story/1?password=x",
       R"(connect: невалидная ссылка: parse "http://h{/team-story/1?password=x": invalid character "{" in host name)",
       true},
      {"http://user:pw@[::1]:8090/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"http://h:/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"http://xn--e1aybc.example:99999/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"http://пример.рф/team-story/10?password=crew-code-7",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"ftp://h/team-story/10?password=crew-code-7#top",
       "Подключено к команде 10. Пароль: crew-code-7. История команды:\n" + kStoryNoMoves, false},
      {"/team-story/" + std::string(5000, '9') + "?password=x",
       "connect: невалидная ссылка: id команды \"" + std::string(256, '9') + "\"… — не целое неотрицательное число",
       true},
      {"/team-story/10?password=Crew-code-7", "connect: Команда не найдена", true},
      {"/team-story/10?password=crew-code-7%20", "connect: Команда не найдена", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // connect tries the password by reading the story, so a wrong one ends in the player's own
    // refusal with the tool's name in front.
    mcp::ToolResult r = f.service.connect(Context(), json{{"url", c.url}});
    EXPECT_EQ(r.text, c.text) << c.url;
    EXPECT_EQ(r.isError, c.error) << c.url;
  }
}

TEST(McpService, ConnectTakesThePasswordAsQueriesDecodeIt) {
  // In a query a plus sign is a space and %21 an exclamation mark, so a+b%21 becomes "a b!". Plain
  // spaces around the value are kept. Team 7 is unknown to the fake, so every call here is
  // refused, yet the pair it received is still recorded.
  for (auto [query, password] : std::vector<std::pair<std::string, std::string>>{
           {"password=a+b%21", "a b!"}, {"password=%D0%BA%D0%BE%D0%B4", "код"}, {"password= x ", " x "}}) {
    Fixture f;
    (void)f.service.connect(Context(), json{{"url", "/team-story/7?" + query}});
    // Must stop the test on failure, since the next line reads the first entry. Exactly one entry
    // also means that connect reads the story once.
    ASSERT_EQ(f.player.seen.size(), 1u) << query;
    EXPECT_EQ(f.player.seen[0], std::make_pair(std::int64_t{7}, password));
  }
}

// Null, an array, a string and a number are treated like an empty object: each tool names the
// first argument it requires and does not throw.
TEST(McpService, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  for (const json& args : {json(), json::array({"/team-story/10?password=x"}), json("url"), json(5)}) {
    Fixture f;
    EXPECT_EQ(f.service.connect(Context(), args).text, "connect: требуется url");
    EXPECT_EQ(f.service.get_team_story(Context(), args).text, "get_team_story: требуется team_id (число)");
    EXPECT_EQ(f.service.make_move(Context(), args).text, "make_move: требуется team_id (число)");
    EXPECT_EQ(f.service.submit_answers(Context(), args).text, "submit_answers: требуется team_id (число)");
    // No story was read: the refusals came from the argument checks, before the player.
    EXPECT_TRUE(f.player.seen.empty());
  }
  Fixture f;
  EXPECT_EQ(f.service.connect(Context(), json{{"url", 5}}).text, "connect: требуется url");
}

// JSON numbers lose their fraction toward zero, 10.9 giving 10 and -10.9 giving -10, but a string
// must be a whole decimal number, so "10.5" is refused. A string may have one sign, no spaces and
// ASCII digits only.
TEST(McpService, TeamIdIsANumberOrADecimalString) {
  struct Case {
    // Limits and fractions go through json::parse so that they have the type a real request would
    // give them: 1e3 arrives as floating point, and 9223372036854775808 as an unsigned integer
    // that does not fit the signed result.
    json id;
    // Empty when the value has another type, is not a number as a whole, or is outside the signed
    // 64-bit range. Both ends of that range are still read.
    std::optional<std::int64_t> read;
  } cases[] = {
      {10, 10},
      {json::parse("10.9"), 10},
      {json::parse("-10.9"), -10},
      {json::parse("1e3"), 1000},
      {"10", 10},
      {"+10", 10},
      {"-5", -5},
      {json::parse("9223372036854775807"), 9223372036854775807},
      {json::parse("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", 9223372036854775807},
      {json::parse("9223372036854775808"), std::nullopt},
      {json::parse("18446744073709551615"), std::nullopt},
      {json::parse("1e300"), std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"10.5", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"١٠", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({10}), std::nullopt},
      {json{{"id", 10}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argInt64(json{{"team_id", c.id}}, "team_id"), c.read) << c.id.dump();
  }
  // A missing key gives the same empty result as a value that cannot be read, so a tool has one
  // message for both.
  EXPECT_EQ(argInt64(json::object(), "team_id"), std::nullopt);
}

// team_id is checked before password. An empty password or one that is a number counts as missing,
// while one with a leading space is passed on as it is and fails at the player. A negative id is a
// valid number too, so -10 gets the answer for an unknown team.
TEST(McpService, GetTeamStoryChecksItsArgumentsThenReadsTheStory) {
  struct Case {
    // A braced list of key and value pairs builds a JSON object, which is what the nested braces
    // below rely on.
    json args;
    std::string text;
    bool error;
  } cases[] = {
      {{{"team_id", 10}, {"password", "crew-code-7"}}, kStoryNoMoves, false},
      {{{"team_id", "10"}, {"password", "crew-code-7"}}, kStoryNoMoves, false},
      {{{"team_id", 10.9}, {"password", "crew-code-7"}}, kStoryNoMoves, false},
      {{{"team_id", true}, {"password", "crew-code-7"}}, "get_team_story: требуется team_id (число)", true},
      {{{"password", "crew-code-7"}}, "get_team_story: требуется team_id (число)", true},
      {{{"team_id", 10}}, "get_team_story: требуется password", true},
      {{{"team_id", 10}, {"password", ""}}, "get_team_story: требуется password", true},
      {{{"team_id", 10}, {"password", 7}}, "get_team_story: требуется password", true},
      {{{"team_id", 10}, {"password", " crew-code-7"}}, "get_team_story: Команда не найдена", true},
      {{{"team_id", -10}, {"password", "crew-code-7"}}, "get_team_story: Команда не найдена", true},
      {{{"team_id", 11}, {"password", "crew-code-7"}}, "get_team_story: Команда не найдена", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    mcp::ToolResult r = f.service.get_team_story(Context(), c.args);
    EXPECT_EQ(r.text, c.text) << c.args.dump();
    EXPECT_EQ(r.isError, c.error) << c.args.dump();
  }
}

// One fixture serves both moves, so the second answer has to list both places, the earlier one
// first.
TEST(McpService, MakeMoveStoresTheCodeAsSentAndAnswersTheNewStory) {
  Fixture f;
  mcp::ToolResult r =
      f.service.make_move(Context(), json{{"team_id", 10}, {"password", "crew-code-7"}, {"code", " door "}});
  EXPECT_FALSE(r.isError);
  // The spaces are part of the code. The fake therefore gives this place no door, and the next
  // move, without spaces, gets one.
  EXPECT_EQ(f.player.moves, std::vector<std::string>{" door "});
  // A place without open doors has null doors; keys are null too.
  r = f.service.make_move(Context(), json{{"team_id", "10"}, {"password", "crew-code-7"}, {"code", "door"}});
  // The first name has two spaces in the middle, one from the fake's prefix and one from the code
  // itself.
  EXPECT_EQ(
      r.text,
      R"({"story":{"introduction":{"text":"Вступление"},"places":[)"
      R"({"code":" door ","name":"Место  door ","text":"","image":"","hidden":false,"doors":null,"keys":null},)"
      R"({"code":"door","name":"Место door","text":"","image":"","hidden":false,"doors":[{"code":"next","name":"Дверь","keys":null}],"keys":null}]},)"
      R"("game":{"id":3,"name":"Игра","status":"run"}})");
}

// A bad team_id has its own message, while password and code share one, whichever of them is
// missing, empty or not a string.
TEST(McpService, MakeMoveRefusalsStoreNothing) {
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {{{"team_id", 10}, {"password", "crew-code-7"}, {"code", ""}}, "make_move: требуется password и code"},
      {{{"team_id", 10}, {"password", "crew-code-7"}}, "make_move: требуется password и code"},
      {{{"team_id", 10}, {"password", "crew-code-7"}, {"code", 5}}, "make_move: требуется password и code"},
      {{{"team_id", 10}, {"code", "A1"}}, "make_move: требуется password и code"},
      {{{"team_id", false}, {"password", "crew-code-7"}, {"code", "A1"}}, "make_move: требуется team_id (число)"},
      {{{"team_id", 10}, {"password", "CREW-CODE-7"}, {"code", "A1"}}, "make_move: Команда не найдена"},
  };
  for (const Case& c : cases) {
    Fixture f;
    mcp::ToolResult r = f.service.make_move(Context(), c.args);
    EXPECT_EQ(r.text, c.text) << c.args.dump();
    EXPECT_TRUE(r.isError);
    // The last case passes the argument checks and is refused by the player, the others stop
    // earlier; either way no move may be left behind.
    EXPECT_TRUE(f.player.moves.empty());
  }
}

// Reading stops at the first fault, in the order team_id, password, answers, then the elements
// from index 0. An element without an answer is accepted, so in the pair of q1 and null the fault
// is reported for answers[1].
TEST(McpService, SubmitAnswersArgumentsAreReadInOrder) {
  struct Case {
    json args;
    std::string error;  // empty: read
  } cases[] = {
      {{{"password", "p"}, {"answers", json::array()}}, "требуется team_id (число)"},
      {{{"team_id", 10}, {"answers", json::array()}}, "требуется password"},
      {{{"team_id", 10}, {"password", "p"}}, "требуется answers (массив ответов)"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::object()}}, "требуется answers (массив ответов)"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", "q1"}}, "требуется answers (массив ответов)"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::array({"q1"})}},
       "answers[0]: ожидается объект {questionCode, answer}"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::array({json{{"questionCode", "q1"}}, nullptr})}},
       "answers[1]: ожидается объект {questionCode, answer}"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::array({json{{"questionCode", "q1"}}, json::object()})}},
       "answers[1]: требуется questionCode"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::array({json{{"questionCode", 1}, {"answer", "a"}}})}},
       "answers[0]: требуется questionCode"},
      {{{"team_id", 10}, {"password", "p"}, {"answers", json::array()}}, ""},
  };
  for (const Case& c : cases) {
    // The parser's errors carry no tool name; submit_answers puts its own in front, as the next
    // test shows.
    auto r = parseSubmitAnswersArgs(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.args.dump();
    } else {
      // Has to stop the test on failure, because the next line reads the error.
      ASSERT_FALSE(r.has_value()) << c.args.dump();
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Everything is kept as sent: the order, the spaces, and both entries for q1. An answer that is
  // missing or is not a string becomes an empty text, so the second and third entries both end up
  // empty.
  auto read = parseSubmitAnswersArgs(json::parse(
      R"({"team_id":"10","password":" p ","answers":[{"questionCode":"q2","answer":" b "},{"questionCode":"q1"},{"questionCode":"q1","answer":7}]})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->teamId, 10);
  EXPECT_EQ(read->password, " p ");
  ASSERT_EQ(read->answers.size(), 3u);
  EXPECT_EQ(read->answers[0].QuestionCode, "q2");
  EXPECT_EQ(read->answers[0].Text, " b ");
  EXPECT_EQ(read->answers[1].Text, "");
  EXPECT_EQ(read->answers[2].Text, "");
}

// The status is judged by the player, so even an empty list is refused in a draft or finished game
// and accepted in a running or paused one. The list's form is judged before that: a malformed one
// never reaches the player.
TEST(McpService, SubmitAnswersByGameStatus) {
  struct Case {
    std::string status;
    json answers;
    std::string text;  // empty: the story
  } cases[] = {
      {"run", json::array(), ""},
      {"pause", json::array(), ""},
      {"draft", json::array(), "submit_answers: Игра не начата, отвечать на вопросы нельзя"},
      {"finish", json::array(), "submit_answers: Игра завершена, ответы больше нельзя изменять"},
      {"run", json::array({"q1"}), "submit_answers: answers[0]: ожидается объект {questionCode, answer}"},
      {"run", json::array({json{{"questionCode", "q1"}, {"answer", "Дворецкий"}}}), ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.player.status = c.status;
    mcp::ToolResult r =
        f.service.submit_answers(Context(), json{{"team_id", 10}, {"password", "crew-code-7"}, {"answers", c.answers}});
    if (c.text.empty()) {
      EXPECT_FALSE(r.isError) << c.status;
      EXPECT_EQ(json::parse(r.text)["game"]["status"], c.status);
      // Counts what reached the player: 0 for the empty lists, 1 for the case with an answer.
      EXPECT_EQ(f.player.answers.size(), c.answers.size());
    } else {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, c.text);
    }
  }
}

TEST(McpService, EachToolRunsUnderOneTenSecondDeadline) {
  Fixture f;
  // A tool sets its deadline somewhere between this moment and the one taken after the calls.
  // Adding the timeout to both gives bounds that hold however slowly the test runs.
  auto before = Context::Clock::now();
  (void)f.service.make_move(Context(), json{{"team_id", 10}, {"password", "crew-code-7"}, {"code", "A"}});
  (void)f.service.submit_answers(Context(),
                                 json{{"team_id", 10}, {"password", "crew-code-7"}, {"answers", json::array()}});
  (void)f.service.connect(Context(), json{{"url", "/team-story/10?password=crew-code-7"}});
  (void)f.service.get_team_story(Context(), json{{"team_id", 10}, {"password", "crew-code-7"}});
  auto after = Context::Clock::now();
  // make_move and submit_answers each call the player twice, to store and then to read the story;
  // connect and get_team_story call it once: 2 + 2 + 1 + 1. In call order, entries 0 and 1 belong
  // to the move, 2 and 3 to the submit.
  ASSERT_EQ(f.player.deadlines.size(), 6u);
  for (const auto& d : f.player.deadlines) {
    // The deadline is dereferenced below, so a context without one must stop the test here.
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, before + kToolTimeout);
    EXPECT_LE(*d, after + kToolTimeout);
  }
  EXPECT_EQ(f.player.deadlines[0], f.player.deadlines[1]);  // the move and its story share one
  // Equal time points show that the submit and the story read after it run under one context; a
  // second one made later would normally end later.
  EXPECT_EQ(f.player.deadlines[2], f.player.deadlines[3]);
  // A caller's earlier end still holds.
  std::shared_ptr<CancelSource> cancel;
  Context gone = Context().WithCancel(&cancel);
  // Cancelled before the call, so the tool starts with an ended context. The password is right,
  // which leaves the cancellation as the only reason for a refusal.
  cancel->Cancel();
  EXPECT_EQ(f.service.get_team_story(gone, json{{"team_id", 10}, {"password", "crew-code-7"}}).text,
            "get_team_story: context canceled");
}

// The byte 0xff cannot occur in UTF-8. The JSON library throws on such text by default when
// writing it out, and storyJSON has to turn that into a failed result.
TEST(McpService, StoryJsonFailsOnTextThatIsNotUtf8) {
  TeamStory s;
  s.Game.Name = "\xff";
  auto r = storyJSON(s);
  EXPECT_FALSE(r.has_value());
  s.Game.Name = "ok";
  // Without an introduction its key is left out, but a zero id and an empty status are still
  // written.
  EXPECT_EQ(*storyJSON(s), R"({"story":{"places":null},"game":{"id":0,"name":"ok","status":""}})");
}

TEST(McpService, QuotedTextsEscapeWhatDoesNotPrint) {
  EXPECT_EQ(string_tools::Quote("a\"b\\c"), R"("a\"b\\c")");
  // Control characters with a short escape get it, the others are written as two hex digits.
  EXPECT_EQ(string_tools::Quote("\n\t\r\a\x01\x7f"), R"("\n\t\r\a\x01\x7f")");
  EXPECT_EQ(string_tools::Quote("ид №1 ✓"), "\"ид №1 ✓\"");
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the letter a would become part of the escape.
  EXPECT_EQ(string_tools::Quote("\xff"
                                "a"),
            R"("\xffa")");
  // These are valid characters, a no-break space, a zero-width space and a line separator, but
  // they cannot be seen in a message, so they are escaped. The check mark and the number sign
  // above stay as they are.
  EXPECT_EQ(string_tools::Quote("\u00a0\u200b\u2028"), R"("\u00a0\u200b\u2028")");
}

// What tools/list shows an agent, byte for byte.
TEST(McpService, TheFourToolsAreListedInOrderWithTheirSchemas) {
  Fixture f;
  // Goes through the server's request handler and not a tool method. Nothing is sent before it and
  // it has no session header, so the list must be available without either.
  mcp::Request list;
  list.method = "POST";
  list.headers = {{"Content-Type", "application/json"}};
  list.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  json tools = json::parse(f.service.Server().Handle(Context(), list).body)["result"]["tools"];
  // The checks below index up to tools[3], so a shorter list must stop the test here.
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "get_team_story", "make_move", "submit_answers"}));
  // The JSON library keeps object keys sorted by default, so the text shows properties, required,
  // type, whatever order the schema was built in.
  EXPECT_EQ(
      tools[0]["inputSchema"].dump(),
      R"({"properties":{"url":{"description":"Ссылка на игру, например /team-story/10?password=crew-code-7","type":"string"}},"required":["url"],"type":"object"})");
  // Arrays compare element by element, so the order of the required names matters as well.
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json::parse(R"(["team_id","password","answers"])"));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["answers"]["items"]["required"],
            json::parse(R"(["questionCode","answer"])"));
}

}  // namespace
}  // namespace quillmoor::mcp_service
