// The Protocol Buffers JSON mapping as the HTTP front writes and reads it.
//
// Output is written over the descriptor so that fields come in declaration order (not number
// order) and so that the rules on unset fields are exact:
//   emit_unpopulated  every field, unset ones with their zero value ("" 0 false [] {}), an unset
//                     message field as null; only fields with explicit presence (proto3
//                     optional, oneof members) are left out when absent;
//   otherwise         only fields that hold a value.
// 64-bit integers are strings, bytes Base64, timestamps RFC 3339 in UTC with "Z".
// Input ignores unknown fields and takes field names and JSON names alike.
// The writer lives here, beside the gRPC server, so that a handler can write an item of an
// answer's list ahead (json_lists.h) exactly as the HTTP front writes the whole answer.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "internal/platform/errors.h"
#include "internal/platform/rpc/json_lists.h"

namespace quillmoor::rpc {

struct JsonWriteOptions {
  bool emit_unpopulated = true;
  // Lists given already written (only with emit_unpopulated): their items stand for the field.
  const JsonLists* lists = nullptr;
};

Result<std::string> MessageToJson(const google::protobuf::Message& message, const JsonWriteOptions& options);

// Decodes a JSON object into message (merging into what it holds). An empty or blank text is an
// empty object. The error text is the parser's, on one line.
Result<void> JsonToMessage(std::string_view json, google::protobuf::Message* message);

}  // namespace quillmoor::rpc
