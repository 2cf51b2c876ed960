// The counters under concurrent use, and the text exposition a Prometheus scrape reads.
#include "internal/platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmoor::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Compares the complete text with one expected string, so the order of families, series and labels
// is pinned along with the values. Login is registered but not called and has no lines. The MCP
// index adds no unknown line either, since each name looked up in it was known.
TEST(Metrics, ExpositionOfCalledMethodsAndGauges) {
  Registry registry;
  const std::vector<std::string> grpc_names = {"Ping", "Login"};
  MethodIndex grpc(registry, Transport::kGrpc, grpc_names);
  const std::vector<std::string> tool_names = {"make_move"};
  MethodIndex tools(registry, Transport::kMcp, tool_names);
  // Ping's two durations are 0.0003 s and 0.001 s, which gives the expected sum 0.0013 and the
  // cumulative buckets 1, 2, 2 and so on up to +Inf.
  grpc.Find("Ping")->Record(0, microseconds(300));          // into the first bucket
  grpc.Find("Ping")->Record(14, milliseconds(1));           // a bound belongs to its own bucket
  // Nope is not among grpc_names, so the call is recorded on the index's shared unknown series.
  // gRPC code 12 is written as UNIMPLEMENTED there.
  grpc.Find("Nope")->Record(12, std::chrono::seconds(11));  // past the last bound: only +Inf
  tools.Find("make_move")->Record(kMcpToolError, milliseconds(20));
  // A service error is counted apart from requests: Ping's error line becomes 1, while its request
  // count and duration count stay at the two recorded calls.
  grpc.Find("Ping")->RecordServiceError();
  // Goes through the registry instead of the index and must reach the same series, so make_move
  // shows one request and one service error.
  registry.Find(Transport::kMcp, "make_move")->RecordServiceError();
  registry.AddGauge("q_pool", "Pool connections.", Label("state", "in_use"), [] { return 2; });
  registry.AddGauge("q_pool", "ignored: the first gauge of a name gives the help", Label("state", "idle"),
                    [] { return 0.5; });
  // With no label text the sample is written as a bare name, without braces.
  registry.AddGauge("q_waiting", "Waiting.", "", [] { return 0; });
  registry.AddCounter("q_dropped_total", "Dropped.", "", [] { return 7; });

  // Writes one bucket line per cumulative count, paired by position with the bounds in kLe. A
  // vector may hold at most the 15 entries of kLe. The bounds are strings because the output is
  // compared character by character.
  auto buckets = [](const std::string& labels, std::vector<int> cumulative) {
    static const char* kLe[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "+Inf"};
    std::string out;
    for (std::size_t i = 0; i < cumulative.size(); ++i) {
      out += "quillmoor_request_duration_seconds_bucket{" + labels + ",le=\"" + kLe[i] + "\"} " +
             std::to_string(cumulative[i]) + "\n";
    }
    return out;
  };
  const std::string ping = R"(transport="grpc",method="Ping")";
  const std::string unknown = R"(transport="grpc",method="unknown")";
  const std::string move = R"(transport="mcp",method="make_move")";
  // Series follow the order of registration, with the unknown series after the known names of its
  // index. It shows 0 service errors because it was called without one. Added gauges and counters
  // come after the built-in families, in the order they were added.
  const std::string want =
      "# HELP quillmoor_requests_total Calls answered, by transport, method and status code.\n"
      "# TYPE quillmoor_requests_total counter\n"
      "quillmoor_requests_total{" +
      ping +
      ",code=\"OK\"} 1\n"
      "quillmoor_requests_total{" +
      ping +
      ",code=\"UNAVAILABLE\"} 1\n"
      "quillmoor_requests_total{" +
      unknown +
      ",code=\"UNIMPLEMENTED\"} 1\n"
      "quillmoor_requests_total{" +
      move +
      ",code=\"tool_error\"} 1\n"
      "# HELP quillmoor_service_errors_total Calls answered with a service error inside the answer (the error field "
      "of an OK or 200 answer, an MCP tool error), by transport and method.\n"
      "# TYPE quillmoor_service_errors_total counter\n"
      "quillmoor_service_errors_total{" +
      ping +
      "} 1\n"
      "quillmoor_service_errors_total{" +
      unknown +
      "} 0\n"
      "quillmoor_service_errors_total{" +
      move +
      "} 1\n"
      "# HELP quillmoor_request_duration_seconds Time from a call's arrival to its answer.\n"
      "# TYPE quillmoor_request_duration_seconds histogram\n" +
      buckets(ping, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}) + "quillmoor_request_duration_seconds_sum{" + ping +
      "} 0.0013\n"
      "quillmoor_request_duration_seconds_count{" +
      ping + "} 2\n" + buckets(unknown, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
      "quillmoor_request_duration_seconds_sum{" + unknown +
      "} 11\n"
      "quillmoor_request_duration_seconds_count{" +
      unknown + "} 1\n" + buckets(move, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}) +
      "quillmoor_request_duration_seconds_sum{" + move +
      "} 0.02\n"
      "quillmoor_request_duration_seconds_count{" +
      move +
      "} 1\n"
      "# HELP q_pool Pool connections.\n"
      "# TYPE q_pool gauge\n"
      "q_pool{state=\"in_use\"} 2\n"
      "q_pool{state=\"idle\"} 0.5\n"
      "# HELP q_waiting Waiting.\n"
      "# TYPE q_waiting gauge\n"
      "q_waiting 0\n"
      "# HELP q_dropped_total Dropped.\n"
      "# TYPE q_dropped_total counter\n"
      "q_dropped_total 7\n";
  EXPECT_EQ(registry.WriteText(), want);
}

// The name list holds Ping twice, so two series could answer. The registry and the index must
// settle on the same one, or a service error recorded through the registry could land on another
// series than the request.
TEST(Metrics, FindAnswersTheFirstSeriesOfATransportsName) {
  Registry registry;
  const std::vector<std::string> names = {"Ping", "Ping"};
  MethodIndex grpc(registry, Transport::kGrpc, names);
  MethodIndex rest(registry, Transport::kRest, names);
  EXPECT_EQ(registry.Find(Transport::kGrpc, "Ping"), grpc.Find("Ping"));
  EXPECT_EQ(registry.Find(Transport::kRest, "Ping"), rest.Find("Ping"));
  EXPECT_NE(registry.Find(Transport::kGrpc, "Ping"), registry.Find(Transport::kRest, "Ping"));
  // The registry finds the fallback series under the literal name unknown, the one the index
  // returns for an unlisted method.
  EXPECT_EQ(registry.Find(Transport::kRest, "unknown"), rest.Find("Nope"));
  // No index was built for MCP, so there is no fallback series to return and the answer is null.
  EXPECT_EQ(registry.Find(Transport::kMcp, "Ping"), nullptr);
}

// Registering a method is not enough to get a sample line: until something is recorded only the
// HELP and TYPE lines of the three built-in families appear.
TEST(Metrics, NothingCalledWritesOnlyTheHeadersAndGauges) {
  Registry registry;
  const std::vector<std::string> names = {"Ping"};
  MethodIndex index(registry, Transport::kRest, names);
  EXPECT_EQ(registry.WriteText(),
            "# HELP quillmoor_requests_total Calls answered, by transport, method and status code.\n"
            "# TYPE quillmoor_requests_total counter\n"
            "# HELP quillmoor_service_errors_total Calls answered with a service error inside the answer (the error "
            "field of an OK or 200 answer, an MCP tool error), by transport and method.\n"
            "# TYPE quillmoor_service_errors_total counter\n"
            "# HELP quillmoor_request_duration_seconds Time from a call's arrival to its answer.\n"
            "# TYPE quillmoor_request_duration_seconds histogram\n");
}

TEST(Metrics, CodeLabels) {
  struct Case {
    Transport transport;
    int code;
    const char* want;
  };
  // gRPC codes have names up to 16, and 17 falls back to its decimal text. REST codes are written
  // as numbers, and a negative MCP code keeps its sign. StatusCounts::kOther becomes other.
  const Case cases[] = {
      {Transport::kGrpc, 0, "OK"},
      {Transport::kGrpc, 16, "UNAUTHENTICATED"},
      {Transport::kGrpc, 17, "17"},
      {Transport::kRest, 200, "200"},
      {Transport::kRest, 503, "503"},
      {Transport::kMcp, kMcpOk, "ok"},
      {Transport::kMcp, kMcpToolError, "tool_error"},
      {Transport::kMcp, -32602, "-32602"},
      {Transport::kRest, StatusCounts::kOther, "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeLabel(c.transport, c.code), c.want) << c.code;
}

// Quote, backslash and newline each become a two-character escape, which the raw string shows as
// it is written out. Other bytes, such as UTF-8 letters, pass unchanged.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(Label("method", "a\"b\\c\nd"), R"(method="a\"b\\c\nd")");
  EXPECT_EQ(Label("method", "Ответ"), "method=\"Ответ\"");
}

TEST(Metrics, CodesBeyondTheSlotsAreCountedTogether) {
  StatusCounts counts;
  // Adds kSlots + 3 different codes. The first kSlots take a slot each and the last three find
  // none, so with the 1000 below four calls are counted as other.
  for (int code = 0; code < static_cast<int>(StatusCounts::kSlots) + 3; ++code) counts.Add(code);
  // Code 0 already owns a slot, so it is still counted there once the slots are full, giving 2 for
  // the first entry.
  counts.Add(0);
  counts.Add(1000);
  auto read = counts.Read();
  ASSERT_EQ(read.size(), StatusCounts::kSlots + 1);
  EXPECT_EQ(read.front(), std::make_pair(0, std::uint64_t{2}));
  EXPECT_EQ(read.back(), std::make_pair(StatusCounts::kOther, std::uint64_t{4}));
}

TEST(Metrics, ConcurrentRecordsAreAllCounted) {
  Registry registry;
  Method& method = registry.Add(Transport::kGrpc, "Ping");
  constexpr int kThreads = 8;
  constexpr int kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&method, t] {
      // The codes are staggered by thread, so threads compete for the slots of different codes
      // from the start. 20,000 is a multiple of 5, so each thread records each code 4,000 times
      // and eight threads give 32,000. The durations run from 1 to 3000 microseconds and spread
      // over several buckets.
      for (int i = 0; i < kEach; ++i) method.Record((t + i) % 5, microseconds(1 + i % 3000));
    });
  }
  // The counts are exact only after the threads have finished, so the joins must come before the
  // reads.
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  auto codes = method.codes().Read();
  // More than five entries would mean that two threads had claimed separate slots for the same
  // code.
  ASSERT_EQ(codes.size(), 5u);
  for (auto [code, n] : codes) {
    EXPECT_EQ(n, kThreads * kEach / 5) << code;
    total += n;
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
  // Each Record must update both the code count and the latency histogram, so their totals agree.
  EXPECT_EQ(method.latency().Read().count, total);
}

TEST(Metrics, AnEmptyIndexCountsNothingAndAFullOneKnowsItsNames) {
  // A default-built index has no series, not even the unknown one, so callers must expect null
  // from it.
  EXPECT_EQ(MethodIndex().Find("Ping"), nullptr);
  Registry registry;
  const std::vector<std::string> names = {"Ping", "Echo", "Ping"};
  MethodIndex index(registry, Transport::kRest, names);
  EXPECT_EQ(index.Find("Ping")->name(), "Ping");
  EXPECT_EQ(index.Find("Echo")->name(), "Echo");
  // Lookup is case-sensitive, and an empty name is treated like any other unlisted one.
  EXPECT_EQ(index.Find("ping")->name(), kUnknownMethod);
  EXPECT_EQ(index.Find("")->name(), kUnknownMethod);
}

}  // namespace
}  // namespace quillmoor::metrics
