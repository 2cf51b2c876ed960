/*
 * Expands a fixed list of short method names into full names under the service's contract. The
 * names are plain strings, so renaming a listed method means changing its entry too.
 */
#include <string_view>

#include "internal/app/server.h"
#include "proto/service.h"

namespace quillmoor::app {

Result<std::set<std::string, std::less<>>> PublicMethods() {
  static constexpr std::string_view kNames[] = {
      "Ping",         "Echo",          "Signup",         "RefreshPassword",   "Login",      "Refresh",
      "DownloadFile", "GetScenario",   "GetScenariosCatalog", "GetTeamStory", "AddTeamAction",
      "GetTeamAnswers", "SubmitTeamAnswers", "GetTerms", "GetPrivacy",       "GetConsent",
  };
  return rpc::FullMethodNames(contract::QuillmoorServerService(), kNames);
}

}  // namespace quillmoor::app
