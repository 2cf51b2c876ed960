// The web pages on port 8090, on the API's own origin:
//
//   "/"                     sign-in and the organiser's games   ┐ one small page each, never
//   "/games/{id}"           a game's board                      │ cached: it names the assets
//   "/team-story/{id}"      the team's page (?password=...)     │ of the running build
//   "/scenarios"            the author's scenarios              │
//   "/scenarios/{id}"       a scenario's editor                 ┘
//   "/app/{version}/{file}" their modules, styles and icon; the version is a hash of all of them,
//                           so an asset is cached for a year and a new build is new names
//
// Every answer carries a strict Content-Security-Policy (scripts and styles from this origin
// only, no inline script, no eval), nosniff and Referrer-Policy no-referrer (the team's password
// is in its page's address). A client that takes gzip gets the copy compressed at build time.
// The pages use only the public API and the event streams, as any client could.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/quillmoor_server/front/http_types.h"

namespace quillmoor::front {

inline constexpr std::string_view kAssetsPrefix = "/app/";

// Whether a decoded request path is one of the pages or under the assets' prefix.
bool IsPagePath(std::string_view path);

// The Content-Security-Policy of the pages. Evidence files may live on another origin
// (FILE_PREFIX_DOMAIN, an absolute address): that origin is allowed for pictures and sound.
std::string PagesContentSecurityPolicy(std::string_view file_prefix_domain);

// Serves the paths IsPagePath accepts; anything else under the prefix is the plain 404.
std::unique_ptr<IHttpHandler> NewPagesHandler(std::string_view file_prefix_domain);

}  // namespace quillmoor::front
