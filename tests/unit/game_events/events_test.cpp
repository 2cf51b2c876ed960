// What a stream makes of an event: its frame, the members read from its payload, which stream
// shows it, and the Last-Event-ID a client sends back.
#include "internal/services/game_events/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::game_events {
namespace {

TEST(EventFrame, IsTheIdTheKindAndThePayloadAsData) {
  // The payload has an "id" and a "kind" of its own, but the frame's first two lines are expected
  // from seq and kind, and the payload goes into the data line unchanged.
  Event e{.seq = 17, .kind = "move", .team = 4, .payload = R"({"id":17,"kind":"move","game":3,"team":4})"};
  EXPECT_EQ(Frame(e), "id: 17\nevent: move\ndata: {\"id\":17,\"kind\":\"move\",\"game\":3,\"team\":4}\n\n");
}

// A line break in the data or the kind would otherwise end the frame early or start a field of
// its own ("id: 99" inside a text member would move a reader's Last-Event-ID).
TEST(EventFrame, LineBreaksCannotEndTheFrameOrAddFields) {
  struct Case {
    std::string kind, payload, frame;
  };
  // Each line of the payload gets its own "data: " prefix. CR LF counts as one break, so
  // "a\r\n\r\nb" makes three data lines with an empty one in the middle, and a break at the end
  // adds an empty data line. The kind is treated differently: it is cut at its first break, so
  // "move\nid: 5" becomes "move".
  const std::vector<Case> cases = {
      {"move", "a\nid: 99", "id: 1\nevent: move\ndata: a\ndata: id: 99\n\n"},
      {"move", "a\r\n\r\nb", "id: 1\nevent: move\ndata: a\ndata: \ndata: b\n\n"},
      {"move", "a\rb\n", "id: 1\nevent: move\ndata: a\ndata: b\ndata: \n\n"},
      {"move\nid: 5", "{}", "id: 1\nevent: move\ndata: {}\n\n"},
      {"", "", "id: 1\nevent: \ndata: \n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Frame(Event{.seq = 1, .kind = c.kind, .team = std::nullopt, .payload = c.payload}), c.frame) << c.payload;
  }
}

TEST(EventPayload, ReadsTheSeqKindAndTeam) {
  // Members that Event has no field for, such as "game" and "action", do not stop the parse.
  auto e = ParsePayload(R"({"id":5,"kind":"undo","game":2,"team":9,"action":3})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((std::tuple{e->seq, e->kind, e->team}),
            (std::tuple{std::int64_t{5}, std::string("undo"), std::optional<std::int64_t>(9)}));
  auto state = ParsePayload(R"({"id":6,"kind":"game_state","game":2,"status":"run"})");
  ASSERT_TRUE(state.has_value());
  // A missing team is no error: the optional stays empty, and the filter relies on that for events
  // of the whole game.
  EXPECT_FALSE(state->team.has_value());
  // The payload is the text exactly as it came in, not JSON written anew from the parsed members.
  EXPECT_EQ(state->payload, R"({"id":6,"kind":"game_state","game":2,"status":"run"})");
}

TEST(EventPayload, RefusesWhatIsNoEvent) {
  // An id has to be a JSON integer above zero and a kind has to be a string. So "5" in quotes,
  // 5.5, 0 and -3 are refused, as is an object that lacks either member.
  for (const char* text :
       {"", "null", "[]", "{", R"({"kind":"move"})", R"({"id":"5","kind":"move"})", R"({"id":0,"kind":"move"})",
        R"({"id":-3,"kind":"move"})", R"({"id":5})", R"({"id":5,"kind":7})", R"({"id":5.5,"kind":"move"})"}) {
    EXPECT_FALSE(ParsePayload(text).has_value()) << text;
  }
}

TEST(EventFilter, ATeamSeesItsOwnEventsAndTheGamesStateOnly) {
  const Event own{.seq = 1, .kind = "move", .team = 4, .payload = ""};
  const Event other{.seq = 2, .kind = "move", .team = 5, .payload = ""};
  const Event state{.seq = 3, .kind = "game_state", .team = std::nullopt, .payload = ""};
  const Event teamless{
      .seq = 4, .kind = "score", .team = std::nullopt, .payload = ""};  // a team's kind without its team: not shown
  const Filter team{.team = 4};
  // With no team set the filter shows all four events, even the teamless score that a team's
  // filter holds back.
  const Filter organiser{};
  EXPECT_EQ((std::vector<bool>{team.Shows(own), team.Shows(other), team.Shows(state), team.Shows(teamless)}),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ((std::vector<bool>{organiser.Shows(own), organiser.Shows(other), organiser.Shows(state),
                               organiser.Shows(teamless)}),
            (std::vector<bool>{true, true, true, true}));
}

// The two functions undo each other for a valid game number.
TEST(EventChannel, IsTheGamesChannelAndBack) {
  EXPECT_EQ(repos::GameEventChannel(42), "game_events_42");
  EXPECT_EQ(GameOfChannel("game_events_42"), 42);
  // The rest after the prefix must be plain digits that fit the number type: a sign, a trailing
  // letter, nothing at all, or twenty nines give no game.
  for (const char* other : {"game_events_", "game_events_-1", "game_events_4x", "other_42", "game_events_+4",
                            "game_events_99999999999999999999"}) {
    EXPECT_FALSE(GameOfChannel(other).has_value()) << other;
  }
}

TEST(LastEventId, IsDecimalDigitsThatFit) {
  // Zero is accepted here, although an event whose own id is zero is refused by ParsePayload.
  EXPECT_EQ(ParseLastEventId("0"), 0);
  EXPECT_EQ(ParseLastEventId("9223372036854775807"), INT64_MAX);
  // The whole text must be digits, so a space or line feed at either end is refused, not trimmed.
  // 9223372036854775808 is one more than the largest value that fits.
  for (const char* bad : {"", " 5", "5 ", "-1", "+1", "0x10", "9223372036854775808", "1e3", "5\n"}) {
    EXPECT_FALSE(ParseLastEventId(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillmoor::game_events
