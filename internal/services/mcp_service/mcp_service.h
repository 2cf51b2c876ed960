// The MCP tool server: four tools with which an AI agent plays as a team, on the game service's
// team operations (GamePlayer). Every failure reaches the agent as a tool result with the error
// flag and the tool's name in front ("make_move: Команда не найдена"); no tool answers with a
// protocol error. Each tool's calls into the game service run under one 10-second deadline
// derived from the call's context, so a stuck database ends the call rather than the agent.
//
// The service holds the game service and the built MCP server and nothing that changes: one
// instance serves every request thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/mcp/server.h"
#include "internal/platform/mcp/session.h"
#include "internal/platform/shared_text.h"
#include "internal/services/game_service/game_service.h"

namespace quillmoor::mcp_service {

inline constexpr std::chrono::seconds kToolTimeout{10};
inline constexpr std::string_view kServerName = "quillmoor-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";
// The path that a team link must have in front of the team id.
inline constexpr std::string_view kTeamStoryPath = "/team-story/";

// The team id under key: a JSON number with its fraction dropped (toward zero) that fits in 64
// bits, or a string holding a decimal 64-bit integer (optional sign, nothing else). Nothing
// when missing, of another type, or arguments is not an object.
std::optional<std::int64_t> argInt64(const nlohmann::json& arguments, std::string_view key);
// The text under key as sent; any other type, or a missing value, is the empty text.
std::string argString(const nlohmann::json& arguments, std::string_view key);

struct TeamLink {
  std::int64_t teamId = 0;
  std::string password;
};
// The team id and password of a link "/team-story/{id}?password=...", relative or absolute on
// any host; the link is read, never fetched.
Result<TeamLink> parseConnectURL(std::string_view rawURL);

struct SubmitAnswersArgs {
  std::int64_t teamId = 0;
  std::string password;
  std::vector<game_service::Answer> answers;  // in the order sent
};
Result<SubmitAnswersArgs> parseSubmitAnswersArgs(const nlohmann::json& arguments);

// The team's story and game as compact JSON: {"story":…,"game":{"id","name","status"}}, with
// the told story's empty place, door and key lists as null. Fails on text that is not UTF-8.
Result<std::string> storyJSON(const game_service::TeamStory& story);
// The form in which a team's telling keeps its entries for the MCP answers: each place as
// storyJSON writes it, escaped as the inside of a JSON string.
const storytelling::EntryForm& McpPlaceForm();
// prefix and storyJSON of story written as the JSON string of a tool result's text (quotes
// included), from the places story carries written in McpPlaceForm; nothing when it carries
// none or a text outside them is not UTF-8.
std::optional<SharedText> storyJSONString(std::string_view prefix, const game_service::TeamStory& story);

class MCPService {
 public:
  // game, and revocations if given, must outlive the service.
  MCPService(game_service::GamePlayer& game, mcp::SessionCodec sessions,
             mcp::ISessionRevocations* revocations = nullptr);

  // The MCP server with the four tools, to mount at "/api/mcp".
  const mcp::Server& Server() const { return server_; }

  mcp::ToolResult connect(const Context& ctx, const nlohmann::json& arguments) const;
  mcp::ToolResult get_team_story(const Context& ctx, const nlohmann::json& arguments) const;
  mcp::ToolResult make_move(const Context& ctx, const nlohmann::json& arguments) const;
  mcp::ToolResult submit_answers(const Context& ctx, const nlohmann::json& arguments) const;

 private:
  std::vector<mcp::Tool> Tools();
  // prefix and the team's story answer, written from the team's kept entries when it can be.
  mcp::ToolResult storyAnswer(const Context& call, std::string_view tool, std::int64_t teamId,
                              const std::string& password, std::string_view prefix = {}) const;

  game_service::GamePlayer& game_;
  mcp::Server server_;
};

}  // namespace quillmoor::mcp_service
