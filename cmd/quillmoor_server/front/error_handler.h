// How the front answers a failed request: the HTTP status of each gRPC code, the status record
// body, and the fixed too-large answer of the upload routes.
#pragma once

#include <string_view>

#include "cmd/quillmoor_server/front/header_rules.h"
#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "internal/platform/errors.h"

namespace quillmoor::front {

// The body of a request outgrew the limit of its route.
inline const Error ErrRequestBodyTooLarge = Error::New("http: request body too large", Code::kInvalidArgument);

inline constexpr std::string_view kFilesUploadPath = "/api/files/upload";
inline constexpr std::string_view kScenarioArchivePath = "/api/scenarios/archive";

// A POST on one of the two upload routes (raw_path still percent-encoded): the requests whose
// body has a limit of its own and, over it, the too-large answer. Any other body over the
// message limit is refused as a gRPC channel refuses an oversized message.
bool UploadRequest(std::string_view method, std::string_view raw_path);

int HTTPStatusFromCode(Code code);

// Decides, in this order: the body-limit failure, ResourceExhausted on an upload route, and
// InvalidArgument mentioning "request body too large" give the too-large answer; anything else
// the status record {code, message, details} with the mapped status ("WWW-Authenticate" set to
// the message on Unauthenticated). path is the decoded request path.
HttpResponse customErrorHandler(const IMarshaler& outbound, std::string_view path, const Error& err,
                                const Metadata& header_metadata);

// 413 with {"error":"файл слишком большой (лимит 64 МБ)"} and a line break.
HttpResponse writeTooLargeError(const IMarshaler& outbound);

// A status record answer with the given HTTP status, for failures outside the gateway.
HttpResponse StatusRecordResponse(const IMarshaler& outbound, int http_status, Code code, std::string_view message);

}  // namespace quillmoor::front
