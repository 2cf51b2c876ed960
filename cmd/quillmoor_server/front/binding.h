// Turns a matched HTTP request into the request message of its method:
//
//   body "*"    the body through the inbound codec, then the path variables over it
//   body none   the body is ignored; the path variables, then (for a request with fields the
//               path does not bind) the query parameters, by field name or JSON name
//
// Every failure is InvalidArgument with the text the client sees.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "internal/platform/errors.h"

namespace quillmoor::front {

Result<void> BindRequest(const RouteTable::Match& match, const HttpRequest& request, const IMarshaler& inbound,
                         google::protobuf::Message* message);

// Key/value pairs of a raw query string, "+" and escapes decoded, in order. Malformed escapes
// and ";" separators are errors (the rest of the pairs is still parsed, as the error says
// nothing about them).
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw_query);

// Sets scalar field f of message from text (appends for a repeated field). The error text is
// the conversion's reason, such as `parsing "x": invalid syntax`.
Result<void> SetScalarField(google::protobuf::Message* message, const google::protobuf::FieldDescriptor* f,
                            std::string_view text);

}  // namespace quillmoor::front
