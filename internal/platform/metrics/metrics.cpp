/*
 * Counts calls in atomics and renders them, together with values sampled on demand, as Prometheus
 * text. Registry owns the Method objects; MethodIndex fills it through Registry::Add and later
 * resolves a name to the Method that callers record into. WriteText reads each histogram once,
 * passes over methods without calls, and writes one metric family after another, since the text
 * format wants the lines of a family together. Add, AddGauge and AddCounter change plain
 * containers without a lock, so they must be done before other threads call Find or WriteText.
 */
#include "internal/platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillmoor::metrics {
namespace {

// Indexed by the numeric gRPC status code, so the order matters: NOT_FOUND stands sixth because
// its code is 5.
constexpr std::string_view kGrpcCodes[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// A number as the text format writes it: fixed notation, as short as reads back the same
// ("0.0005", "11").
std::string Number(double v) {
  // std::to_chars would spell infinity "inf"; the text format wants "+Inf", which the le label of
  // the last histogram bucket relies on.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[512];  // fixed notation of a large double is long
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Line(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::kGrpc:
      return "grpc";
    case Transport::kRest:
      return "rest";
    case Transport::kMcp:
      return "mcp";
  }
  return "unknown";
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // The first bound not below the value wins, so bounds are inclusive, as le demands: 0.5 s goes
  // to index 9 and 0.6 s to index 10. Above 10 s the search returns end(), index 14, which is the
  // extra +Inf bucket.
  auto bound = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - kLatencyBounds.begin())].fetch_add(1, std::memory_order_relaxed);
  // A negative duration lands in bucket 0 and adds nothing to the sum; cast without the clamp it
  // would wrap to a huge unsigned number.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count())), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // The count is added up from the buckets just loaded, so the two agree even while Observe
    // runs. The sum is a separate load and may differ by calls in progress.
    s.count += s.buckets[i];
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void StatusCounts::Add(int code) {
  for (Slot& slot : slots_) {
    int seen = slot.code.load(std::memory_order_acquire);
    // A thread that loses the race gets the winner's code in seen, so the next test still accepts
    // the slot if both brought the same code. As taken slots are not released, a code cannot end
    // up in two of them.
    if (seen == kFree && slot.code.compare_exchange_strong(seen, code, std::memory_order_acq_rel)) seen = code;
    if (seen == code) {
      slot.n.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  other_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::pair<int, std::uint64_t>> StatusCounts::Read() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (const Slot& slot : slots_) {
    int code = slot.code.load(std::memory_order_acquire);
    if (code == kFree) break;  // slots are taken in order
    // A code becomes visible before its first increment, so a concurrent reader may get a new code
    // with count 0.
    out.emplace_back(code, slot.n.load(std::memory_order_relaxed));
  }
  std::sort(out.begin(), out.end());
  // Appended after the sort, because the negative kOther would otherwise come ahead of the
  // ordinary codes.
  if (std::uint64_t other = other_.load(std::memory_order_relaxed)) out.emplace_back(kOther, other);
  return out;
}

// A code without a name in its transport falls out of the switch and is written as a number: gRPC
// code 42 gives "42".
std::string CodeLabel(Transport t, int code) {
  if (code == StatusCounts::kOther) return "other";
  switch (t) {
    case Transport::kGrpc:
      if (code >= 0 && static_cast<std::size_t>(code) < std::size(kGrpcCodes)) return std::string(kGrpcCodes[code]);
      break;
    case Transport::kMcp:
      if (code == kMcpOk) return "ok";
      if (code == kMcpToolError) return "tool_error";
      break;
    case Transport::kRest:
      break;
  }
  return std::to_string(code);
}

// Only value is escaped; name is copied as it is and must already be a valid label name.
std::string Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append("=\"");
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Method& Registry::Add(Transport transport, std::string name) {
  Method& m = methods_.emplace_back(transport, std::move(name));
  // emplace keeps an existing entry, so Find goes on answering the first series of a repeated
  // name. The stored pointer stays valid because a deque does not move its elements when it grows
  // at the end.
  by_name_[static_cast<std::size_t>(transport)].emplace(m.name(), &m);
  return m;
}

Method* Registry::Find(Transport transport, std::string_view name) const {
  // The array holds one map per Transport value; a fourth enumerator would need a larger array.
  const auto& names = by_name_[static_cast<std::size_t>(transport)];
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second;
}

void Registry::AddGauge(std::string name, std::string help, std::string labels, std::function<double()> sample) {
  sampled_.push_back(Sampled{std::move(name), "gauge", std::move(help), std::move(labels), std::move(sample)});
}

void Registry::AddCounter(std::string name, std::string help, std::string labels, std::function<double()> sample) {
  sampled_.push_back(Sampled{std::move(name), "counter", std::move(help), std::move(labels), std::move(sample)});
}

std::string Registry::WriteText() const {
  constexpr std::string_view kRequests = "quillmoor_requests_total";
  constexpr std::string_view kDuration = "quillmoor_request_duration_seconds";
  constexpr std::string_view kServiceErrors = "quillmoor_service_errors_total";
  struct Seen {
    const Method* method;
    std::string labels;  // transport and method
    Histogram::Snapshot latency;
  };
  std::vector<Seen> seen;
  for (const Method& m : methods_) {
    Histogram::Snapshot latency = m.latency().Read();
    if (latency.count == 0) continue;
    seen.push_back({&m, Label("transport", TransportName(m.transport())) + "," + Label("method", m.name()), latency});
  }

  std::string out;
  Header(out, kRequests, "counter", "Calls answered, by transport, method and status code.");
  for (const Seen& s : seen) {
    for (auto [code, n] : s.method->codes().Read()) {
      Line(out, kRequests, s.labels + "," + Label("code", CodeLabel(s.method->transport(), code)), std::to_string(n));
    }
  }
  Header(out, kServiceErrors, "counter",
         "Calls answered with a service error inside the answer (the error field of an OK or 200 answer, an MCP "
         "tool error), by transport and method.");
  for (const Seen& s : seen) Line(out, kServiceErrors, s.labels, std::to_string(s.method->service_errors()));
  Header(out, kDuration, "histogram", "Time from a call's arrival to its answer.");
  const std::string bucket = std::string(kDuration) + "_bucket";
  for (const Seen& s : seen) {
    // Buckets are stored separately but exposed as running totals: 2, 0 and 3 in the first three
    // become 2, 2 and 5. The final total also serves as _count, which has to equal the +Inf
    // bucket.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.latency.buckets.size(); ++i) {
      cumulative += s.latency.buckets[i];
      double le = i < kLatencyBounds.size() ? kLatencyBounds[i] : INFINITY;
      Line(out, bucket, s.labels + "," + Label("le", Number(le)), std::to_string(cumulative));
    }
    Line(out, std::string(kDuration) + "_sum", s.labels, Number(s.latency.sum_seconds));
    Line(out, std::string(kDuration) + "_count", s.labels, std::to_string(cumulative));
  }

  std::vector<std::string_view> written;
  for (const Sampled& g : sampled_) {
    // Values of one name may have been added far apart. The first one writes the header and the
    // lines of all its namesakes; the later ones are found in written and skipped.
    if (std::find(written.begin(), written.end(), g.name) == written.end()) {
      written.push_back(g.name);
      Header(out, g.name, g.type, g.help);
      for (const Sampled& same : sampled_) {
        // The callback runs on the thread that called WriteText, so whatever it captured must
        // still be alive then.
        if (same.name == g.name) Line(out, same.name, same.labels, Number(same.sample()));
      }
    }
  }
  return out;
}

// The index keeps pointers to Method objects that registry owns, so registry must outlive it.
MethodIndex::MethodIndex(Registry& registry, Transport transport, std::span<const std::string> names) {
  for (const std::string& name : names) {
    // A name repeated in names is registered once; a second Add would expose two series with
    // identical labels.
    if (!by_name_.contains(name)) by_name_.emplace(name, &registry.Add(transport, name));
  }
  unknown_ = &registry.Add(transport, std::string(kUnknownMethod));
}

Method* MethodIndex::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? unknown_ : it->second;
}

}  // namespace quillmoor::metrics
