/*
 * Fills a protobuf message from an HTTP request through reflection, so no code is needed per
 * message type. The body is decoded first, then the path variables replace their fields, then the
 * query parameters are added. Path and query text both go through one setter that parses by the
 * field's type. The first error stops the work and leaves the message with what was bound so far.
 */
#include "cmd/quillmoor_server/front/binding.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

Error Syntax(std::string_view text) { return Error::New("parsing " + QuoteBytes(text) + ": invalid syntax"); }
Error Range(std::string_view text) { return Error::New("parsing " + QuoteBytes(text) + ": value out of range"); }

// Decimal integers with an optional sign, as a signed or unsigned type of the field's width.
template <typename T>
Result<T> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // Unsigned types take no sign at all, so "+5" is a syntax error for uint32 and 5 for int32.
    if (!std::numeric_limits<T>::is_signed) return Fail(Syntax(text));
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Syntax(text));
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(Syntax(text));
  }
  // std::from_chars accepts a leading minus but not a plus, so the text is rebuilt: "+5" becomes
  // "5" and "-5" stays. Parsing sign and digits together lets int32 take -2147483648, while
  // 2147483648 is out of range.
  std::string buf = negative ? "-" + std::string(digits) : std::string(digits);
  T v{};
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Range(text));
  if (ec != std::errc() || ptr != buf.data() + buf.size()) return Fail(Syntax(text));
  return v;
}

// One leading plus is dropped because std::from_chars refuses it. The whole text must be used up,
// so "1.5x" is a syntax error, while "1e3" gives 1000.
template <typename T>
Result<T> ParseFloat(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return Fail(Syntax(text));
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Range(text));
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(Syntax(text));
  return v;
}

// Only these exact spellings count; "tRUE" or "yes" is a syntax error.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Fail(Syntax(text));
}

Result<std::string> ParseBase64(std::string_view text) {
  if (auto bytes = DecodeBase64(text)) return *std::move(bytes);
  return Fail(Error::New("illegal base64 data in " + QuoteBytes(text)));
}

// Matches the proto name or the JSON name, so user_id and userId find the same field. Returns null
// when neither fits.
const FD* FieldByAnyName(const pb::Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->name() == name || f->json_name() == name) return f;
  }
  return nullptr;
}

Result<void> BindQuery(const RouteTable::Match& match, const HttpRequest& request, pb::Message* message) {
  auto pairs = ParseQuery(request.query);
  if (!pairs) return Fail(pairs.error());
  // Values per key, keys in order of first appearance.
  std::vector<std::string> keys;
  // For a=1&b=2&a=3 the keys are a, b and the values of a are 1, 3. The separate key list keeps
  // the request's order, which the sorted map would lose, so the first bad key decides the error.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (auto& [k, v] : *pairs) {
    auto [it, fresh] = values.try_emplace(k);
    if (fresh) keys.push_back(k);
    it->second.push_back(std::move(v));
  }
  const auto& bound = match.route->variable_fields;
  for (const std::string& key : keys) {
    pb::Message* target = message;
    const FD* field = nullptr;
    std::size_t start = 0;
    bool skip = false;
    // Walks a dotted key one part at a time: user.name looks up user in the message, steps into
    // that submessage, then looks up name there. MutableMessage creates the submessage if it is
    // not set yet.
    while (true) {
      std::size_t dot = key.find('.', start);
      std::string_view part =
          std::string_view(key).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      field = FieldByAnyName(target->GetDescriptor(), part);
      // Path variables bind fields of the top message only, so the check applies there alone: with
      // id bound by the path, id is ignored but user.id is not.
      if (field == nullptr || (target == message && std::find(bound.begin(), bound.end(), field) != bound.end())) {
        skip = true;  // unknown keys and path-bound fields are ignored
        break;
      }
      if (dot == std::string::npos) break;
      // Only a singular message can be stepped into; a key that goes on past a scalar or a
      // repeated field is ignored.
      if (field->is_repeated() || field->cpp_type() != FD::CPPTYPE_MESSAGE) {
        skip = true;
        break;
      }
      target = target->GetReflection()->MutableMessage(target, field);
      start = dot + 1;
    }
    // A key that ends on a message or map has no scalar to set and is ignored without an error.
    if (skip || field->cpp_type() == FD::CPPTYPE_MESSAGE || field->is_map()) continue;
    const auto& vals = values.find(key)->second;
    // id=1&id=2 on a singular field is refused, with "1, 2" in the message, rather than letting
    // one value win.
    if (!field->is_repeated() && vals.size() > 1) {
      std::string joined;
      for (const auto& v : vals) joined += (joined.empty() ? "" : ", ") + v;
      return Fail("too many values for field " + QuoteBytes(field->name()) + ": " + ToValidUtf8(Excerpt(joined)),
                  Code::kInvalidArgument);
    }
    for (const auto& v : vals) {
      // A singular field overwrites what the body gave, while values of a repeated field are
      // appended to the body's.
      if (auto set = SetScalarField(target, field, v); !set) {
        return Fail("parsing field " + QuoteBytes(field->name()) + ": " + set.error().Text(), Code::kInvalidArgument);
      }
    }
  }
  return {};
}

}  // namespace

// Parses first and touches the field only on success. A repeated field gets one more element per
// call, a singular one is overwritten. Errors name only the text; callers add the field and the
// status code.
Result<void> SetScalarField(pb::Message* m, const FD* f, std::string_view text) {
  const pb::Reflection* r = m->GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      auto v = ParseInteger<std::int32_t>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddInt32(m, f, *v) : r->SetInt32(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_INT64: {
      auto v = ParseInteger<std::int64_t>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddInt64(m, f, *v) : r->SetInt64(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_UINT32: {
      auto v = ParseInteger<std::uint32_t>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddUInt32(m, f, *v) : r->SetUInt32(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_UINT64: {
      auto v = ParseInteger<std::uint64_t>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddUInt64(m, f, *v) : r->SetUInt64(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_DOUBLE: {
      auto v = ParseFloat<double>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddDouble(m, f, *v) : r->SetDouble(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_FLOAT: {
      auto v = ParseFloat<float>(text);
      if (!v) return Fail(v.error());
      rep ? r->AddFloat(m, f, *v) : r->SetFloat(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_BOOL: {
      auto v = ParseBool(text);
      if (!v) return Fail(v.error());
      rep ? r->AddBool(m, f, *v) : r->SetBool(m, f, *v);
      return {};
    }
    case FD::CPPTYPE_ENUM: {
      int number;
      // The value's exact name is tried first, then a decimal int32. The number is not checked
      // here against the enum's declared values.
      if (const auto* ev = f->enum_type()->FindValueByName(std::string(text))) {
        number = ev->number();
      } else {
        auto v = ParseInteger<std::int32_t>(text);
        if (!v) return Fail(v.error());
        number = *v;
      }
      rep ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
      return {};
    }
    case FD::CPPTYPE_STRING: {
      std::string value;
      // string and bytes share one C++ type, so the declared type tells them apart: bytes arrive
      // as base64, strings must be valid UTF-8.
      if (f->type() == FD::TYPE_BYTES) {
        auto v = ParseBase64(text);
        if (!v) return Fail(v.error());
        value = std::move(*v);
      } else {
        if (!ValidUtf8(text)) return Fail(Error::New("parsing " + QuoteBytes(text) + ": invalid UTF-8"));
        value = std::string(text);
      }
      rep ? r->AddString(m, f, std::move(value)) : r->SetString(m, f, std::move(value));
      return {};
    }
    case FD::CPPTYPE_MESSAGE:
      break;
  }
  return Fail(Error::New("field " + f->name() + " is not a scalar"));
}

// Reads on past a bad piece but then returns only the first error and no pairs: a=1;b=2&c=3 fails
// on the semicolon although c=3 is well formed. Empty pieces, as in a=1&&b=2, are skipped.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<Error> first_error;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error::New("invalid semicolon separator in query", Code::kInvalidArgument);
      continue;
    }
    if (piece.empty()) continue;
    // Split at the first equals sign and before decoding, so a=b=c gives the value "b=c" and an
    // escaped separator stays inside its value. A bare key gets an empty value.
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string bad;
    auto key = PercentDecode(raw_key, true, &bad);
    // The value is decoded only if the key was, so bad holds the escape that failed first.
    auto value = key ? PercentDecode(raw_value, true, &bad) : std::nullopt;
    if (!key || !value) {
      if (!first_error) first_error = Error::New("invalid URL escape " + QuoteBytes(bad), Code::kInvalidArgument);
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  if (first_error) return Fail(*first_error);
  return out;
}

Result<void> BindRequest(const RouteTable::Match& match, const HttpRequest& request, const IMarshaler& inbound,
                         pb::Message* message) {
  const Route& route = *match.route;
  if (route.body_all) {
    auto decoder = inbound.NewDecoder(request.body);
    if (auto decoded = decoder->Decode(message); !decoded) {
      // Keeps the decoder's text but sets the code, so an undecodable body is reported as the
      // caller's mistake.
      return Fail(decoded.error().Text(), Code::kInvalidArgument);
    }
  }
  // variable_fields, path.variables and match.values run in parallel: index i is the same variable
  // in all three.
  for (std::size_t i = 0; i < route.variable_fields.size(); ++i) {
    const FD* f = route.variable_fields[i];
    if (i >= match.values.size()) {
      return Fail("missing parameter " + route.path.variables[i].field_path, Code::kInvalidArgument);
    }
    // The path wins over the body: with 7 in the body and 9 in the path, the field ends as 9.
    // Without the clear, a repeated field would keep the body's elements too.
    message->GetReflection()->ClearField(message, f);
    if (auto set = SetScalarField(message, f, match.values[i]); !set) {
      return Fail("type mismatch, parameter: " + route.path.variables[i].field_path + ", error: " + set.error().Text(),
                  Code::kInvalidArgument);
    }
  }
  if (route.query_parameters) {
    // Comes last, and BindQuery skips the fields set above, so a query parameter cannot replace a
    // path value.
    if (auto bound = BindQuery(match, request, message); !bound) return bound;
  }
  return {};
}

}  // namespace quillmoor::front
