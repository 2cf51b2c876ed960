/*
 * Converts between Protocol Buffers messages and JSON text, writing by reflection and reading
 * through the library's parser. MessageToJson starts a Writer, whose Message and Value call each
 * other down the tree and append to one string, out_; maps, timestamps and the library's own
 * message types branch off to their own methods. A failure travels up as a Result and the partly
 * written text is dropped. JsonToMessage hands the text to the parser and shortens its error to
 * one line.
 */
#include "internal/platform/rpc/json_codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/platform/text.h"

namespace quillmoor::rpc {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// The outermost message has depth 0 and depth 100 is still written, so 101 nested messages pass
// and the next one fails.
constexpr int kMaxDepth = 100;
constexpr std::int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// The buffer is ample, as a 64-bit integer takes at most 20 characters. Quoting keeps large values
// exact for readers that hold numbers as doubles, which lose whole numbers above 2^53.
template <typename T>
void AppendInteger(std::string& out, T v, bool quoted) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (quoted) out.push_back('"');
  out.append(buf, r.ptr);
  if (quoted) out.push_back('"');
}

// JSON has no literals for NaN and the infinities, so they become strings. Otherwise to_chars
// gives the shortest text that reads back to the same T; a float 0.1 stays 0.1, where widening it
// to double first would write 0.10000000149011612.
template <typename T>
void AppendFloat(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// Expects v not negative, since zeros go before the digits: 7 at width 2 gives 07. A number longer
// than width is written whole.
void Pad(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

class Writer {
 public:
  // Keeps a reference, so options must outlive the Writer.
  explicit Writer(const JsonWriteOptions& options) : options_(options) {}

  Result<void> Message(const pb::Message& m, int depth) {
    if (depth > kMaxDepth) return Fail("message nested too deeply");
    const pb::Descriptor* d = m.GetDescriptor();
    // Must come before the next test, which Timestamp's own file would also match. Empty is let
    // through to the general path and comes out as {}.
    if (d->full_name() == "google.protobuf.Timestamp") return Timestamp(m);
    if (d->file()->name().starts_with("google/protobuf/") && d->full_name() != "google.protobuf.Empty") {
      return WellKnown(m);
    }
    const pb::Reflection* r = m.GetReflection();
    out_.push_back('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);  // declaration order
      // For a plain proto3 scalar HasField means "not zero", so an int32 set to 0 counts as unset
      // here.
      bool has = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
      // A list handed over already written leaves the message's own field empty, so it has to
      // count as present or it would be skipped.
      if (!has && options_.lists && options_.lists->Find(f)) has = true;
      // A proto3 optional field sits in a synthetic oneof of its own, so this one test covers it
      // along with real oneof members.
      if (!has && (!options_.emit_unpopulated || f->containing_oneof() != nullptr)) continue;
      if (!first) out_.push_back(',');
      first = false;
      AppendJsonString(out_, f->json_name());
      out_.push_back(':');
      Result<void> written;
      // The ready-made items win over whatever the message holds in that field.
      if (const SharedText* items = options_.lists ? options_.lists->Find(f) : nullptr) {
        out_.push_back('[');
        items->AppendTo(out_);
        out_.push_back(']');
      } else if (f->is_map()) {
        written = Map(m, f, depth);
      } else if (f->is_repeated()) {
        out_.push_back('[');
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          if (k > 0) out_.push_back(',');
          if (written = Value(m, f, k, depth); !written) break;
        }
        // Also reached after a failed element; the text is then useless, but the error returned
        // below discards it.
        out_.push_back(']');
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !has) {
        // Reading an unset message field would yield its default instance and print it as if
        // present; for a type that contains itself that would go on until the depth limit.
        out_ += "null";
      } else {
        written = Value(m, f, -1, depth);
      }
      if (!written) return written;
    }
    out_.push_back('}');
    return {};
  }

  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  // Writes field f of m (element index of a repeated field, or -1).
  Result<void> Value(const pb::Message& m, const FD* f, int index, int depth) {
    const pb::Reflection* r = m.GetReflection();
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        AppendInteger(out_, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), false);
        break;
      case FD::CPPTYPE_UINT32:
        AppendInteger(out_, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), false);
        break;
      case FD::CPPTYPE_INT64:
        AppendInteger(out_, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), true);
        break;
      case FD::CPPTYPE_UINT64:
        AppendInteger(out_, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), true);
        break;
      case FD::CPPTYPE_DOUBLE:
        AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
        break;
      case FD::CPPTYPE_FLOAT:
        AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        break;
      case FD::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FD::CPPTYPE_ENUM: {
        int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
        } else if (const pb::EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(n)) {
          AppendJsonString(out_, v->name());
        } else {
          // A number without a name, such as one from a newer schema, is written as the bare
          // number instead of failing.
          AppendInteger(out_, n, false);
        }
        break;
      }
      case FD::CPPTYPE_STRING: {
        // The getter may return a reference to scratch, so scratch has to live as long as s.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        if (f->type() == FD::TYPE_BYTES) {
          out_.push_back('"');
          AppendBase64(out_, s, Base64Alphabet::kStandard, /*pad=*/true);
          out_.push_back('"');
        } else {
          if (!AppendValidJsonString(out_, s)) return Fail("field " + f->full_name() + " holds invalid UTF-8");
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE:
        return Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth + 1);
    }
    return {};
  }

  // Entries are sorted by their written key, because a map's own iteration order is not fixed. The
  // order is that of text, not of numbers: keys 2 and 10 come out as "10", "2".
  Result<void> Map(const pb::Message& m, const FD* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    const FD* key = f->message_type()->map_key();
    const FD* value = f->message_type()->map_value();
    struct Entry {
      std::string key;
      const pb::Message* entry;
    };
    std::vector<Entry> entries;
    for (int k = 0; k < r->FieldSize(m, f); ++k) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, k);
      // The key goes to a Writer of its own so that its text can be sorted before anything reaches
      // out_.
      Writer kw(options_);
      if (auto w = kw.Value(e, key, -1, depth); !w) return w;
      std::string text = kw.Take();
      // JSON object keys must be strings. An int32 key 5 or a bool key arrives bare and is quoted
      // here; string and 64-bit keys already carry quotes.
      if (text.empty() || text.front() != '"') text = "\"" + text + "\"";
      entries.push_back({std::move(text), &e});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out_.push_back('{');
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k > 0) out_.push_back(',');
      out_ += entries[k].key;
      out_.push_back(':');
      if (auto w = Value(*entries[k].entry, value, -1, depth); !w) return w;
    }
    out_.push_back('}');
    return {};
  }

  Result<void> Timestamp(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    std::int64_t seconds = r->GetInt64(m, d->FindFieldByName("seconds"));
    std::int32_t nanos = r->GetInt32(m, d->FindFieldByName("nanos"));
    // The range keeps the year within four digits. Negative nanos are refused, even for times
    // before 1970.
    if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 || nanos > 999'999'999) {
      return Fail("timestamp out of range: seconds " + std::to_string(seconds) + ", nanos " + std::to_string(nanos));
    }
    const std::chrono::sys_seconds t{std::chrono::seconds(seconds)};
    // floor rounds towards the past, so the time of day is not negative before 1970: seconds -1
    // gives 1969-12-31 and 86399 seconds, 23:59:59. A truncating cast would give 1970-01-01 and -1
    // second.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{t - day};
    out_.push_back('"');
    Pad(out_, static_cast<int>(date.year()), 4);
    out_.push_back('-');
    Pad(out_, static_cast<unsigned>(date.month()), 2);
    out_.push_back('-');
    Pad(out_, static_cast<unsigned>(date.day()), 2);
    out_.push_back('T');
    Pad(out_, time.hours().count(), 2);
    out_.push_back(':');
    Pad(out_, time.minutes().count(), 2);
    out_.push_back(':');
    Pad(out_, time.seconds().count(), 2);
    if (nanos != 0) {
      // Three, six or nine digits, the fewest that keep the value.
      out_.push_back('.');
      // Padding keeps the leading zeros of the fraction: 500000000 gives .500, 1500000 gives
      // .001500 and 1 gives .000000001.
      if (nanos % 1'000'000 == 0) {
        Pad(out_, nanos / 1'000'000, 3);
      } else if (nanos % 1'000 == 0) {
        Pad(out_, nanos / 1'000, 6);
      } else {
        Pad(out_, nanos, 9);
      }
    }
    out_ += "Z\"";
    return {};
  }

  // Duration, wrappers, Struct, Any and the like: not in this API's responses, so the stock
  // printer is good enough for them.
  Result<void> WellKnown(const pb::Message& m) {
    pb::util::JsonPrintOptions o;
    o.always_print_primitive_fields = options_.emit_unpopulated;
    std::string s;
    auto st = pb::util::MessageToJsonString(m, &s, o);
    if (!st.ok()) return Fail(std::string(st.message()));
    out_ += s;
    return {};
  }

  const JsonWriteOptions& options_;
  std::string out_;
};

// The parser quotes a value it refuses whole ("(data): invalid value \"…\" for type TYPE_BYTES"),
// however long; the message keeps an excerpt of it. Any other message is cut as one value.
std::string CutQuotedValue(std::string_view text) {
  constexpr std::string_view kOpen = "invalid value \"";
  constexpr std::string_view kClose = "\" for type ";
  std::size_t open = text.find(kOpen);
  // Searched from the end, because the quoted value is the sender's and may itself contain the
  // closing words.
  std::size_t close = text.rfind(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + kOpen.size()) {
    return Excerpt(text);
  }
  std::size_t start = open + kOpen.size();
  return std::string(text.substr(0, start)) + Excerpt(text.substr(start, close - start)) +
         std::string(text.substr(close));
}

}  // namespace

Result<std::string> MessageToJson(const pb::Message& message, const JsonWriteOptions& options) {
  Writer w(options);
  // Makes room for the ready-made items plus 4096 bytes for the rest; a longer answer still grows
  // the string.
  if (options.lists) w.Reserve(options.lists->Bytes() + 4096);
  if (auto written = w.Message(message, 0); !written) return Fail(written.error());
  return w.Take();
}

Result<void> JsonToMessage(std::string_view json, pb::Message* message) {
  // True for an empty text too. The message is left as it was and the call succeeds.
  if (std::all_of(json.begin(), json.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return {};
  }
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), message, o);
  if (st.ok()) return {};
  // The parser appends the offending input and a caret on further lines; keep the reason.
  std::string text(st.message());
  if (std::size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (text.starts_with(": ")) text.erase(0, 2);
  // The UTF-8 repair comes last, after the cutting, since the text can carry bytes of the input.
  // The code marks the fault as the caller's, unlike failures on the writing side.
  return Fail(ToValidUtf8(CutQuotedValue(text)), Code::kInvalidArgument);
}

}  // namespace quillmoor::rpc
