#include "internal/app/server.h"

#include "proto/service.h"

namespace quillmoor::app {

std::set<std::string, std::less<>> PublicMethods() {
  static constexpr const char* kNames[] = {
      "Ping",         "Echo",          "Signup",         "RefreshPassword",   "Login",      "Refresh",
      "DownloadFile", "GetScenario",   "GetScenariosCatalog", "GetTeamStory", "AddTeamAction",
      "GetTeamAnswers", "SubmitTeamAnswers", "GetTerms", "GetPrivacy",       "GetConsent",
  };
  const std::string prefix = "/" + contract::QuillmoorServerService()->full_name() + "/";
  std::set<std::string, std::less<>> out;
  for (const char* n : kNames) out.insert(prefix + n);
  return out;
}

}  // namespace quillmoor::app
