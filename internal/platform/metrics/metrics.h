// Counters of the calls the server answers, and the text a Prometheus scrape reads.
//
//   start-up:  Registry ─► Add(transport, method) for every method ─► MethodIndex per transport
//              ─► AddGauge / AddCounter for the sampled values (pool connections, queue lengths,
//                 counts kept elsewhere)
//   per call:  MethodIndex::Find (an immutable map) ─► Method::Record(code, latency): atomics only;
//              an answer that carried a service error also Method::RecordServiceError
//   scrape:    Registry::WriteText ─► text exposition format 0.0.4
//
// Series are fixed at start-up, so recording never takes a lock and never allocates; a scrape
// reads the atomics one by one (a snapshot per counter, not across counters). The registry is
// built once and handed by hand to the places that count; there is no global one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::metrics {

enum class Transport { kGrpc, kRest, kMcp };
// "grpc", "rest", "mcp": the transport label.
std::string_view TransportName(Transport t);

// Upper bounds of the latency buckets, in seconds; +Inf follows.
inline constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};

class Histogram {
 public:
  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Counts per status code. A code takes one of a fixed number of slots on its first use (a
// compare-and-swap, no lock); codes beyond them are counted together under "other".
class StatusCounts {
 public:
  static constexpr std::size_t kSlots = 24;
  static constexpr int kOther = -1'000'000;  // the code of the overflow count in Read()

  void Add(int code);
  // (code, count) of every code seen, in order of code; kOther last.
  std::vector<std::pair<int, std::uint64_t>> Read() const;

 private:
  static constexpr int kFree = -2'000'000;
  struct Slot {
    std::atomic<int> code{kFree};
    std::atomic<std::uint64_t> n{0};
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint64_t> other_{0};
};

// The series of one method of one transport.
class Method {
 public:
  Method(Transport transport, std::string name) : transport_(transport), name_(std::move(name)) {}
  // code: the gRPC status code (grpc), the HTTP status (rest), or a McpOutcome (mcp).
  void Record(int code, std::chrono::nanoseconds latency) {
    codes_.Add(code);
    latency_.Observe(latency);
  }
  // A call answered with a service error inside its answer (its code says OK or 200): counted
  // apart, so that a dashboard sees the calls that did not do what they were asked.
  void RecordServiceError() { service_errors_.fetch_add(1, std::memory_order_relaxed); }

  Transport transport() const { return transport_; }
  const std::string& name() const { return name_; }
  const StatusCounts& codes() const { return codes_; }
  const Histogram& latency() const { return latency_; }
  std::uint64_t service_errors() const { return service_errors_.load(std::memory_order_relaxed); }

 private:
  Transport transport_;
  std::string name_;
  StatusCounts codes_;
  Histogram latency_;
  std::atomic<std::uint64_t> service_errors_{0};
};

// How a tool call ended, as the code of an mcp series: the tool answered ("ok"), the tool
// reported a failure to the agent ("tool_error"), or the call was refused with a JSON-RPC error
// (its code, e.g. "-32602").
inline constexpr int kMcpOk = 0;
inline constexpr int kMcpToolError = 1;

// The label text of a code of this transport: gRPC code names ("OK", "NOT_FOUND"), HTTP
// statuses as numbers, the MCP outcomes above.
std::string CodeLabel(Transport t, int code);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Start-up only, before serving: adds the series of a method (its address is stable).
  Method& Add(Transport transport, std::string name);
  // The first series added for this transport and name, or nullptr; a lookup in a map that is
  // only read once serving.
  Method* Find(Transport transport, std::string_view name) const;
  // Start-up only: a gauge sampled at every scrape, written as name{labels} value. labels is
  // the inside of the braces, already escaped (see Label), or empty. Gauges of one name share
  // one HELP line, the first one's.
  void AddGauge(std::string name, std::string help, std::string labels, std::function<double()> sample);
  // Start-up only: the same for a count that only grows (kept elsewhere, read at every scrape),
  // typed as a counter; its name ends in _total.
  void AddCounter(std::string name, std::string help, std::string labels, std::function<double()> sample);

  // The whole exposition: request counts, service errors and latencies of the methods called at
  // least once (the method tables are large; a series appears with its first call), then every
  // sampled value in the order added.
  std::string WriteText() const;

 private:
  struct Sampled {
    std::string name, type, help, labels;
    std::function<double()> sample;
  };
  std::deque<Method> methods_;
  std::array<std::map<std::string, Method*, std::less<>>, 3> by_name_;  // by Transport
  std::vector<Sampled> sampled_;
};

// The name of the series that counts calls of names a transport does not know.
inline constexpr std::string_view kUnknownMethod = "unknown";

// The series of one transport's methods by name, fixed at start-up and only read afterwards.
// An empty index (no registry) counts nothing: Find answers nullptr.
class MethodIndex {
 public:
  MethodIndex() = default;
  // Adds a series for each name and one for kUnknownMethod.
  MethodIndex(Registry& registry, Transport transport, std::span<const std::string> names);

  // The series of name, the kUnknownMethod series for any other name, or nullptr when empty.
  Method* Find(std::string_view name) const;

 private:
  std::map<std::string, Method*, std::less<>> by_name_;
  Method* unknown_ = nullptr;
};

// label="value" with the value escaped as the text format wants (\\, \", \n).
std::string Label(std::string_view name, std::string_view value);

}  // namespace quillmoor::metrics
