// Any body, with any session id and protocol version header: the transport answers with a
// status it means and, when it has a body, JSON; it never throws or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/mcp/server.h"

using namespace quillmoor;

namespace {

const mcp::Server& TheServer() {
  static const mcp::Server server = [] {
    std::vector<mcp::Tool> tools;
    tools.push_back({"echo", "", nlohmann::ordered_json::object(), [](const Context&, const nlohmann::json& args) {
                       return mcp::ToolResult{args.is_string() ? args.get<std::string>() : "", false};
                     }});
    return mcp::Server(mcp::ServerInfo{"fuzz", "0", ""}, std::move(tools), *mcp::SessionCodec::FromSecret("fuzz"));
  }();
  return server;
}

}  // namespace

// The first byte picks the headers; the rest is the body (or, for one choice, the session id).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  mcp::Request request;
  request.method = (data[0] & 1) ? "POST" : "DELETE";
  request.headers = {{"Content-Type", "application/json"}};
  if (data[0] & 2) request.headers.emplace_back("MCP-Protocol-Version", "2025-06-18");
  if (data[0] & 4) {
    std::size_t cut = rest.find('\n');
    request.headers.emplace_back("Mcp-Session-Id", std::string(rest.substr(0, cut)));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  request.body = std::string(rest);
  mcp::Response response = TheServer().Handle(Context(), request);
  if (response.status < 200 || response.status > 599) std::abort();
  if (!response.body.empty() && !nlohmann::json::accept(response.body)) std::abort();
  if (response.status == 202 && !response.body.empty()) std::abort();
  return 0;
}
