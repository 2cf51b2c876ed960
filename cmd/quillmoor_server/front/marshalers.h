// The gateway's codecs, chosen per request by media type:
//
//   default (registered under "*")        JSON writing every field (JsonMarshaler)
//   application/zip, application/octet-stream, application/x-zip-compressed
//                                         rawBodyMarshaler: a google.api.HttpBody request takes
//                                         the raw body as its data; JSON otherwise, and JSON
//                                         answers leave out zero-valued fields
//
// Both write a google.api.HttpBody answer as its raw data with its own content type.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/http_types.h"
#include "internal/platform/errors.h"
#include "internal/platform/rpc/json_codec.h"

namespace quillmoor::front {

using rpc::JsonToMessage;
using rpc::JsonWriteOptions;
using rpc::MessageToJson;

// Reads one request message from a request body.
class IDecoder {
 public:
  virtual ~IDecoder() = default;
  // Errors carry the decoder's text and Code::kInvalidArgument.
  virtual Result<void> Decode(google::protobuf::Message* message) = 0;
};

class IMarshaler {
 public:
  virtual ~IMarshaler() = default;
  virtual std::string ContentType(const google::protobuf::Message& value) const = 0;
  virtual Result<std::string> Marshal(const google::protobuf::Message& value) const = 0;
  // Whether it writes the default JSON form, in which a handler may hand lists over written
  // ahead (rpc::JsonLists); only then is MarshalWith called.
  virtual bool TakesJsonLists() const { return false; }
  virtual Result<std::string> MarshalWith(const google::protobuf::Message& value, const rpc::JsonLists& lists) const {
    (void)lists;
    return Marshal(value);
  }
  // A decoder over body; body must outlive it.
  virtual std::unique_ptr<IDecoder> NewDecoder(std::string_view body) const = 0;
};

class JsonMarshaler final : public IMarshaler {
 public:
  explicit JsonMarshaler(JsonWriteOptions options) : options_(options) {}
  std::string ContentType(const google::protobuf::Message& value) const override;
  Result<std::string> Marshal(const google::protobuf::Message& value) const override;
  bool TakesJsonLists() const override { return options_.emit_unpopulated; }
  Result<std::string> MarshalWith(const google::protobuf::Message& value, const rpc::JsonLists& lists) const override;
  std::unique_ptr<IDecoder> NewDecoder(std::string_view body) const override;

 private:
  JsonWriteOptions options_;
};

// The raw-body codec: a JSON codec that leaves out zero values, except that a google.api.HttpBody
// target takes the whole body as its data.
class rawBodyMarshaler final : public IMarshaler {
 public:
  rawBodyMarshaler() : json_(JsonWriteOptions{.emit_unpopulated = false}) {}
  std::string ContentType(const google::protobuf::Message& value) const override { return json_.ContentType(value); }
  Result<std::string> Marshal(const google::protobuf::Message& value) const override { return json_.Marshal(value); }
  std::unique_ptr<IDecoder> NewDecoder(std::string_view body) const override;

 private:
  JsonMarshaler json_;
};

// The decoder of rawBodyMarshaler: the wrapped JSON decoder and the raw body.
class rawBodyDecoder final : public IDecoder {
 public:
  rawBodyDecoder(std::unique_ptr<IDecoder> json, std::string_view body) : json_(std::move(json)), body_(body) {}
  Result<void> Decode(google::protobuf::Message* message) override;

 private:
  std::unique_ptr<IDecoder> json_;
  std::string_view body_;
};

// Media type -> codec, with the default under "*".
class Marshalers {
 public:
  // The default JSON codec and the raw-body codec for the three archive media types.
  static Marshalers Standard();

  // The codec for the first Content-Type value that names a registered type (parameters
  // ignored), else the default.
  const IMarshaler& Inbound(const HttpRequest& request) const;
  // The codec for the first Accept value equal to a registered type, else inbound.
  const IMarshaler& Outbound(const HttpRequest& request, const IMarshaler& inbound) const;
  const IMarshaler& Default() const { return *by_type_.at("*"); }

  void Register(std::string media_type, std::shared_ptr<const IMarshaler> marshaler);

 private:
  std::map<std::string, std::shared_ptr<const IMarshaler>, std::less<>> by_type_;
};

// True when message is a google.api.HttpBody.
bool IsHttpBody(const google::protobuf::Message& message);

}  // namespace quillmoor::front
