// The token processor's per-call costs: checking an access token with three roles (what every
// protected call pays), refusing a forged one, and issuing an access and refresh pair (log-in and
// refresh). `--print_token` prints the checked token with its secret and exits, so that
// pyjwt_decode.py times PyJWT on the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "internal/modules/processor_jwt/processor_jwt.h"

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
