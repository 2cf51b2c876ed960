// Any link: parseConnectURL gives a non-negative team id and a non-empty password, or an error
// with a text; the argument readers take any JSON without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/modules/string_tools/quote.h"
#include "internal/services/mcp_service/mcp_service.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = mcp_service::parseConnectURL(text);
  if (link ? (link->teamId < 0 || link->password.empty()) : link.error().Text().empty()) std::abort();
  (void)string_tools::Quote(text);
  nlohmann::json args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!args.is_discarded()) {
    (void)mcp_service::argInt64(args, "team_id");
    (void)mcp_service::argString(args, "password");
    auto parsed = mcp_service::parseSubmitAnswersArgs(args);
    if (!parsed && parsed.error().Text().empty()) std::abort();
  }
  return 0;
}
