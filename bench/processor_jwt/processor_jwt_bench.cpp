// The token processor's per-call costs: checking an access token with three roles (what every
// protected call pays), refusing a forged one, and issuing an access and refresh pair (log-in and
// refresh). Then the whole authorisation step as the server runs it in front of a handler: a
// protected method with that token (plus the handler's level test) beside a public method. `--print_token` prints the
// checked token with its secret and exits, so that pyjwt_decode.py times PyJWT on the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "internal/app/access_levels.h"
#include "internal/app/server.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/rpc/call.h"

namespace {

using quillmoor::ProcessorJWT;

constexpr const char* kSecret = "bench-secret-of-thirty-two-bytes";

std::string AccessToken(const ProcessorJWT& p) {
  return p.GenerateAccessToken(1234567, "detective.holmes@example.com", {"user", "author", "organizer"}).value();
}

void BM_GetClaims(benchmark::State& state) {
  const ProcessorJWT p(kSecret);
  const std::string token = AccessToken(p);
  for (auto _ : state) {
    auto claims = p.GetClaims(token);
    if (!claims) state.SkipWithError("refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_GetClaims);

void BM_GetClaimsForged(benchmark::State& state) {
  const ProcessorJWT p(kSecret);
  std::string token = AccessToken(p);
  token[token.size() - 5] = token[token.size() - 5] == 'A' ? 'B' : 'A';
  for (auto _ : state) {
    auto claims = p.GetClaims(token);
    if (claims) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_GetClaimsForged);

void BM_IssuePair(benchmark::State& state) {
  const ProcessorJWT p(kSecret);
  const std::vector<std::string> roles = {"user", "author", "organizer"};
  for (auto _ : state) {
    auto access = p.GenerateAccessToken(1234567, "detective.holmes@example.com", roles);
    auto refresh = p.GenerateRefreshToken(1234567);
    if (!access || !refresh) state.SkipWithError("not issued");
    benchmark::DoNotOptimize(access);
    benchmark::DoNotOptimize(refresh);
  }
}
BENCHMARK(BM_IssuePair);

// One call's context as the server makes it: the call facts with the metadata a browser's call
// brings through the front, the token among them.
quillmoor::Context CallContext(const std::string& method, const std::string& token) {
  auto call = std::make_shared<quillmoor::rpc::Call>();
  call->full_method = method;
  call->metadata = {{"authorization", "Bearer " + token},
                    {"grpcgateway-user-agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0"},
                    {"x-forwarded-for", "127.0.0.1"},
                    {"x-forwarded-host", "localhost:8090"},
                    {"user-agent", "grpc-c++/1.51.1 grpc-c/29.0.0 (linux; chttp2)"}};
  return quillmoor::rpc::WithCall(quillmoor::Context(), std::move(call));
}

void Intercept(benchmark::State& state, const char* method, quillmoor::app::Level level) {
  using namespace quillmoor;
  const ProcessorJWT p(kSecret);
  AuthorizationInterceptor interceptor(app::PublicMethods().value(), &p);
  const std::string full = "/brindle.quillmoor_server.QuillmoorServer/" + std::string(method);
  const Context ctx = CallContext(full, AccessToken(p));
  const rpc::Step step = interceptor.AsStep();
  auto handler = [level](const Context& c) { return app::CheckAccess(c, level); };
  for (auto _ : state) {
    Result<void> r = step(ctx, full, handler);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_InterceptProtected(benchmark::State& state) {
  Intercept(state, "StartGame", quillmoor::app::LevelOf("StartGame"));
}
BENCHMARK(BM_InterceptProtected);

void BM_InterceptPublic(benchmark::State& state) {
  Intercept(state, "GetScenario", quillmoor::app::LevelOf("GetScenario"));
}
BENCHMARK(BM_InterceptPublic);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print_token") == 0) {
    std::cout << kSecret << "\n" << AccessToken(ProcessorJWT(kSecret)) << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
