/*
 * Picks a codec for a request from its media types and turns bodies into protobuf messages and
 * back. Inbound chooses by Content-Type, and its result is the fallback when Outbound finds no
 * match for Accept. A google.api.HttpBody answer bypasses JSON in both codecs, a request only in
 * the raw one.
 */
#include "cmd/quillmoor_server/front/marshalers.h"

#include "google/api/httpbody.pb.h"
#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

class JsonDecoder final : public IDecoder {
 public:
  explicit JsonDecoder(std::string_view body) : body_(body) {}
  Result<void> Decode(google::protobuf::Message* message) override { return JsonToMessage(body_, message); }

 private:
  std::string_view body_;
};

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool IsHttpBody(const google::protobuf::Message& message) {
  // Compares by full name, not C++ type, so a message built at run time from a descriptor matches
  // too; callers therefore use reflection instead of casting.
  return message.GetDescriptor()->full_name() == google::api::HttpBody::descriptor()->full_name();
}

std::string JsonMarshaler::ContentType(const google::protobuf::Message& value) const {
  if (IsHttpBody(value)) {
    const auto* d = value.GetDescriptor();
    return value.GetReflection()->GetString(value, d->FindFieldByName("content_type"));
  }
  return "application/json";
}

Result<std::string> JsonMarshaler::Marshal(const google::protobuf::Message& value) const {
  if (IsHttpBody(value)) {
    const auto* d = value.GetDescriptor();
    return value.GetReflection()->GetString(value, d->FindFieldByName("data"));
  }
  return MessageToJson(value, options_);
}

Result<std::string> JsonMarshaler::MarshalWith(const google::protobuf::Message& value,
                                               const rpc::JsonLists& lists) const {
  if (IsHttpBody(value)) return Marshal(value);
  // A copy for this call, so that the pointer to the caller's lists does not stay behind in the
  // codec.
  JsonWriteOptions options = options_;
  options.lists = &lists;
  return MessageToJson(value, options);
}

std::unique_ptr<IDecoder> JsonMarshaler::NewDecoder(std::string_view body) const {
  return std::make_unique<JsonDecoder>(body);
}

std::unique_ptr<IDecoder> rawBodyMarshaler::NewDecoder(std::string_view body) const {
  return std::make_unique<rawBodyDecoder>(json_.NewDecoder(body), body);
}

Result<void> rawBodyDecoder::Decode(google::protobuf::Message* message) {
  if (!IsHttpBody(*message)) return json_->Decode(message);
  const auto* d = message->GetDescriptor();
  message->GetReflection()->SetString(message, d->FindFieldByName("data"), std::string(body_));
  return {};
}

Marshalers Marshalers::Standard() {
  Marshalers m;
  m.Register("*", std::make_shared<JsonMarshaler>(JsonWriteOptions{.emit_unpopulated = true}));
  auto raw = std::make_shared<rawBodyMarshaler>();
  for (const char* type : {"application/zip", "application/octet-stream", "application/x-zip-compressed"}) {
    m.Register(type, raw);
  }
  return m;
}

// Replaces an earlier codec of the same type, which can leave references from Inbound or Outbound
// dangling. Keys must be lower case, since Inbound lowers the header before its lookup.
void Marshalers::Register(std::string media_type, std::shared_ptr<const IMarshaler> marshaler) {
  by_type_[std::move(media_type)] = std::move(marshaler);
}

const IMarshaler& Marshalers::Inbound(const HttpRequest& request) const {
  for (std::string_view value : request.HeaderValues("Content-Type")) {
    std::string type = LowerAscii(Trim(value.substr(0, value.find(';'))));
    // A literal "*" would match the default's key and end the search before a later, registered
    // type is seen.
    if (type.empty() || type == "*") continue;
    if (auto it = by_type_.find(type); it != by_type_.end()) return *it->second;
  }
  return Default();
}

const IMarshaler& Marshalers::Outbound(const HttpRequest& request, const IMarshaler& inbound) const {
  for (std::string_view value : request.HeaderValues("Accept")) {
    if (auto it = by_type_.find(value); it != by_type_.end()) return *it->second;
  }
  return inbound;
}

}  // namespace quillmoor::front
