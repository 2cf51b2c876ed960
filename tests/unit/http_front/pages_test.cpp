// Which paths are the web pages, the router's road to them, and their policy's file origin.
#include "cmd/quillmoor_server/front/pages.h"

#include <gtest/gtest.h>

#include "cmd/quillmoor_server/front/router.h"
#include "tests/unit/http_front/capture.h"

namespace quillmoor::front {
namespace {

using testing::NamedHandler;
using testing::Req;
using testing::Serve;

TEST(PagesTest, PagePathsAreTheFivePagesAndTheAssets) {
  struct Case {
    const char* path;
    bool page;
  };
  // An id must be plain decimal digits that fit a signed 64-bit integer: 9223372036854775807 is
  // the largest and passes, while the twenty digits of 12345678901234567890 overflow and fail. A
  // trailing slash is refused after an id but needed after "/app".
  const Case cases[] = {
      {"/", true},
      {"/games/12", true},
      {"/team-story/34", true},
      {"/team-story/9223372036854775807", true},
      {"/app/", true},
      {"/app/0123abcd/team.js", true},
      {"/scenarios", true},
      {"/scenarios/5", true},
      {"/scenarios/", false},
      {"/scenarios/5/", false},
      {"/scenarios/x", false},
      {"/scenario", false},
      {"/games/", false},
      {"/games", false},
      {"/games/12/", false},
      {"/games/-1", false},
      {"/games/1e3", false},
      {"/team-story/12345678901234567890", false},
      {"/team-story/x", false},
      {"/team-story", false},
      {"/app", false},
      {"/index.html", false},
      {"//", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPagePath(c.path), c.page) << c.path;
  }
}

// Each handler answers with its own name, so the body tells which one the router chose.
TEST(PagesTest, RouterSendsPagePathsToThePagesAndKeepsTheRest) {
  NamedHandler gateway{"gateway"}, mcp{"mcp"}, events{"events"}, pages{"pages"};
  Router router(&gateway, &mcp, {}, &events, &pages);
  // The query is not part of the match: "/team-story/7?password=x" is still a page.
  for (const char* path :
       {"/", "/games/7", "/team-story/7?password=x", "/app/v/team.js", "/scenarios", "/scenarios/3"}) {
    EXPECT_EQ(Serve(router, Req("GET", path)).body, "pages") << path;
  }
  // Paths that only resemble a page get the router's plain 404 and are not handed to the pages
  // handler.
  for (const char* path : {"/games/x", "/nothing", "/team-story/7/story", "/scenarios/3/full"}) {
    HttpResponse r = Serve(router, Req("GET", path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(Serve(router, Req("GET", "/api/test/ping")).body, "gateway");
  EXPECT_EQ(Serve(router, Req("GET", "/api/teams/3/events")).body, "events");
}

TEST(PagesTest, PolicyAllowsTheFileDomainsOriginOnlyWhenItIsAPlainHttpOrigin) {
  // The whole policy is compared, so a change to any directive has to be made here as well.
  const std::string self_only =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; connect-src "
      "'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  EXPECT_EQ(PagesContentSecurityPolicy(""), self_only);
  struct Case {
    const char* domain;
    const char* origin;  // "" when nothing may be added
  };
  // The origin ends at the first "/" after the host, so "/x; script-src *" is cut off and the rest
  // is kept. Without that slash the "; script-src *" would belong to the host, and the whole
  // domain is refused. The same goes for a comma, a space or a line break in the host, which could
  // otherwise add a source, a directive or a header. Letter case is kept as given.
  const Case cases[] = {
      {"http://localhost:8090/api/files/", "http://localhost:8090"},
      {"HTTPS://Files.Example/a?b#c", "https://Files.Example"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"https://cdn.example", "https://cdn.example"},
      {"https://cdn.example/x; script-src *", "https://cdn.example"},
      {"https://cdn.example; script-src *", ""},
      {"https://cdn.example,evil.example/", ""},
      {"https://cdn example/", ""},
      {"https://cdn.example\r\nSet-Cookie: a=b/", ""},
      {"ftp://files.example/", ""},
      {"javascript://x/", ""},
      {"files.example/", ""},
      {"http:///x", ""},
      {"/api/files/", ""},
  };
  for (const Case& c : cases) {
    std::string policy = PagesContentSecurityPolicy(c.domain);
    if (std::string(c.origin).empty()) {
      // A refused domain leaves the policy exactly as it is for an empty one; no part of it leaks
      // in.
      EXPECT_EQ(policy, self_only) << c.domain;
      continue;
    }
    // The closing ";" is part of the search, which proves that nothing follows the origin within
    // the directive.
    std::string sources = std::string("'self' ") + c.origin + ";";
    EXPECT_NE(policy.find("img-src " + sources), std::string::npos) << c.domain << ": " << policy;
    EXPECT_NE(policy.find("media-src " + sources), std::string::npos) << c.domain << ": " << policy;
    // Files may come from the other origin as images and media, but scripts stay limited to the
    // page's own.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
  }
}

}  // namespace
}  // namespace quillmoor::front
