// The authorisation step on the real call boundary (an in-process gRPC server): every form of the
// Authorization value with its refusal, the claims that reach a protected handler, and a public
// method that sees no claims whatever token came.
#include "internal/modules/processor_jwt/authorization_interceptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/app/server.h"
#include "main.pb.h"
#include "proto/service.h"
#include "tests/support/rpc_fixture/rpc_fixture.h"

namespace quillmoor {
namespace {

namespace api = ::brindle::quillmoor_server;
using std::chrono::system_clock;

// One server serves the whole suite, as the tests only send calls to it and change none of the
// shared objects. Each call passes through the interceptor before it reaches a handler.
class InterceptorTest : public ::testing::Test {
 protected:
  // The order matters: the interceptor keeps a pointer to the processor, and the server runs the
  // interceptor as a step, so each is made before the one that uses it. Two methods get a handler;
  // GetUsers gets none, on which the test of the unimplemented method relies.
  static void SetUpTestSuite() {
    processor_ = new ProcessorJWT("interceptor-secret", [] { return now_; });
    auto public_methods = app::PublicMethods();
    ASSERT_TRUE(public_methods.has_value()) << public_methods.error().Text();
    interceptor_ = NewAuthorizationInterceptor(std::move(*public_methods), processor_).release();

    rpc::MethodTable::Builder b(contract::QuillmoorServerService());
    // Protected: answers the claims it found, as "id|email|roles".
    b.Add<api::GetMeReq, api::GetMeRsp>("GetMe",
                                        [](const Context& ctx, const api::GetMeReq&, api::GetMeRsp& r) -> Result<void> {
                                          const JWTClaims* c = ClaimsFromContext(ctx);
                                          // Fails the call, so claims lost on the way show up as
                                          // an error and not as an empty answer.
                                          if (c == nullptr) return Fail("no claims");
                                          std::string roles;
                                          for (const std::string& role : c->Roles.value_or(std::vector<std::string>{}))
                                            roles += role + ",";
                                          // The response's error field merely carries the text
                                          // back to the test; the call itself succeeds. Each role
                                          // is followed by a comma, so author and user read
                                          // "author,user,".
                                          r.set_error(std::to_string(c->UserID) + "|" + c->UserEmail + "|" + roles);
                                          return {};
                                        });
    // Public: tells whether any claims reached it.
    b.Add<api::GetScenarioReq, api::GetScenarioRsp>(
        "GetScenario", [](const Context& ctx, const api::GetScenarioReq&, api::GetScenarioRsp& r) -> Result<void> {
          r.set_error(ClaimsFromContext(ctx) == nullptr ? "no claims" : "claims");
          return {};
        });
    auto served = test::RpcFixture::Start(std::move(b).Build().value(), {interceptor_->AsStep()});
    ASSERT_TRUE(served.has_value()) << served.error().Text();
    fixture_ = served->release();
  }
  // The reverse of the set-up: the server goes first, while the interceptor its calls run through,
  // and the processor behind that, still exist.
  static void TearDownTestSuite() {
    delete fixture_;
    delete interceptor_;
    delete processor_;
  }

  static std::string Valid() {
    return processor_->GenerateAccessToken(42, "p@example.com", {"author", "user"}).value();
  }

  // A nullopt sends no authorization entry at all, while an empty string sends an empty one; the
  // two are refused with different messages. A refusal comes back as the error of the Result, and
  // a success as the handler's text.
  static Result<std::string> GetMe(std::optional<std::string> authorization) {
    grpc::ClientContext cc;
    if (authorization) cc.AddMetadata("authorization", *authorization);
    api::GetMeRsp r;
    if (Result<void> called = fixture_->Call("GetMe", api::GetMeReq(), &r, &cc); !called) return Fail(called.error());
    return r.error();
  }

  // Read once and then fixed, so the processor's clock stands still and a token cannot age while
  // the suite runs.
  static inline system_clock::time_point now_ = system_clock::now();
  static inline ProcessorJWT* processor_ = nullptr;
  static inline AuthorizationInterceptor* interceptor_ = nullptr;
  static inline test::RpcFixture* fixture_ = nullptr;
};

TEST_F(InterceptorTest, EveryAuthorizationFormOnAProtectedMethod) {
  const std::string valid = Valid();
  // Signed with the same secret by a processor whose clock is three hours behind, so the token's
  // age alone is the reason for its refusal.
  const std::string expired = [] {
    ProcessorJWT past("interceptor-secret", [] { return now_ - std::chrono::hours(3); });
    return past.GenerateAccessToken(42, "p@example.com", {"author"}).value();
  }();
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::string message;  // empty: passes with the claims
  };
  // A value without the prefix is taken as the token itself, as the second row shows. That is why
  // lower-case "bearer" fails as an invalid token and not as a wrong format: the prefix is matched
  // exactly, and the second space in "Bearer  " is not skipped either.
  const Case cases[] = {
      {"Bearer and a valid token", "Bearer " + valid, ""},
      {"a valid token without the prefix", valid, ""},
      {"no authorization value", std::nullopt, "authorization token is not provided"},
      {"an empty value", "", "invalid token format"},
      {"Bearer and one space", "Bearer ", "invalid token format"},
      {"lower-case bearer", "bearer " + valid, "invalid token"},
      {"Bearer and two spaces", "Bearer  " + valid, "invalid token"},
      {"garbage", "Bearer garbage", "invalid token"},
      {"expired", "Bearer " + expired, "invalid token"},
      {"under another secret",
       "Bearer " + ProcessorJWT("other").GenerateAccessToken(42, "p@example.com", {"admin"}).value(), "invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = GetMe(c.authorization);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, "42|p@example.com|author,user,");
    } else {
      // The streamed value is evaluated only when the assertion fails, which is when got does hold
      // one.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().GetCode(), Code::kUnauthenticated);
      EXPECT_EQ(got.error().Text(), c.message);
    }
  }
}

// A bad token does not refuse a public call, and a good one adds no claims to it, so a public
// handler cannot tell callers apart by their claims.
TEST_F(InterceptorTest, APublicMethodSeesNoClaimsWhateverTokenCame) {
  for (std::optional<std::string> authorization :
       {std::optional<std::string>(), std::optional<std::string>("Bearer " + Valid()),
        std::optional<std::string>("Bearer garbage"), std::optional<std::string>("Bearer ")}) {
    grpc::ClientContext cc;
    if (authorization) cc.AddMetadata("authorization", *authorization);
    api::GetScenarioRsp r;
    ASSERT_TRUE(fixture_->Call("GetScenario", api::GetScenarioReq(), &r, &cc).has_value());
    EXPECT_EQ(r.error(), "no claims") << authorization.value_or("(none)");
  }
}

// The token is checked before the missing handler is noticed: without one the caller reads the
// token refusal, and with a valid one kUnimplemented.
TEST_F(InterceptorTest, AProtectedMethodWithoutHandlerIsUnimplementedOnlyPastTheToken) {
  grpc::ClientContext without;
  api::GetUsersRsp r;
  Result<void> refused = fixture_->Call("GetUsers", api::GetUsersReq(), &r, &without);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "authorization token is not provided");
  // A second context, because gRPC does not allow a ClientContext to be reused for another call.
  grpc::ClientContext with;
  with.AddMetadata("authorization", "Bearer " + Valid());
  Result<void> passed = fixture_->Call("GetUsers", api::GetUsersReq(), &r, &with);
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().GetCode(), Code::kUnimplemented);
}

TEST(Interceptor, OutsideACallThereIsNoMetadata) {
  ProcessorJWT processor("s");
  // The set of public methods is empty, so GetMe counts as protected. The bare Context belongs to
  // no call, which gives an error of its own, apart from that of a call that merely lacks the
  // token.
  AuthorizationInterceptor interceptor({}, &processor);
  bool reached = false;
  auto next = [&](const Context&) -> Result<void> {
    reached = true;
    return {};
  };
  Result<void> r = interceptor.Intercept(Context(), "/brindle.quillmoor_server.QuillmoorServer/GetMe", next);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrMetadataNotProvided));
  EXPECT_EQ(r.error().Text(), "metadata is not provided");
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace quillmoor
