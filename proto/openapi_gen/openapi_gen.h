// Renders the OpenAPI 2.0 document of the API from a descriptor set (with imports), following
// the rules in proto/quillmoor/openapi/options.proto.
#pragma once

#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "internal/platform/errors.h"

namespace quillmoor::openapi_gen {

// The pretty-printed JSON document (2-space indent, trailing line break) for the services of the
// one file in `set` that carries the quillmoor.openapi.document option. The output depends only
// on the descriptors, so equal input gives equal bytes. Fails, naming the culprit, on anything it
// cannot render faithfully: a method without a google.api.http rule or summary, streaming,
// unknown security schemes, clashing routes or definition names.
Result<std::string> Render(const google::protobuf::FileDescriptorSet& set);

// document with the paths of extra (a JSON object with "paths") added after its own, in the
// same layout. Fails on extra that is no such object or repeats a path.
Result<std::string> AddPaths(const std::string& document, const std::string& extra);

}  // namespace quillmoor::openapi_gen
