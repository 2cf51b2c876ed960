// What counting costs a call: the series lookup and Record, from 1 to 8 threads on one series
// (the worst case: every thread on the same cache lines), beside the same count and histogram
// kept under one mutex, the obvious other way.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/metrics/metrics.h"

namespace {

using quillmoor::metrics::MethodIndex;
using quillmoor::metrics::Registry;
using quillmoor::metrics::Transport;

// About the size of the real table: 60 methods.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("Method" + std::to_string(i));
  return names;
}

struct Atomics {
  Registry registry;
  MethodIndex index{registry, Transport::kGrpc, Names()};
};
Atomics& SharedAtomics() {
  static Atomics a;  // one registry for all the benchmark's threads
  return a;
}

void BM_Record(benchmark::State& state) {
  const MethodIndex& index = SharedAtomics().index;
  std::chrono::nanoseconds latency(1'000 + state.thread_index() * 10'000);
  for (auto _ : state) index.Find("Method42")->Record(0, latency);
}
BENCHMARK(BM_Record)->ThreadRange(1, 8)->UseRealTime();

struct Locked {
  std::mutex mu;
  std::map<std::string, std::pair<std::map<int, std::uint64_t>, std::array<std::uint64_t, 15>>, std::less<>> series;
  Locked() {
    for (const std::string& n : Names()) series[n];
  }
};
Locked& SharedLocked() {
  static Locked l;
  return l;
}

void BM_RecordUnderMutex(benchmark::State& state) {
  Locked& locked = SharedLocked();
  const double seconds = (1'000 + state.thread_index() * 10'000) / 1e9;
  for (auto _ : state) {
    std::lock_guard lock(locked.mu);
    auto& s = locked.series.find("Method42")->second;
    ++s.first[0];
    std::size_t bucket = 0;
    while (bucket < quillmoor::metrics::kLatencyBounds.size() && quillmoor::metrics::kLatencyBounds[bucket] < seconds)
      ++bucket;
    ++s.second[bucket];
  }
}
BENCHMARK(BM_RecordUnderMutex)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
