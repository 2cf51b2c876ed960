/*
 * Builds the HTTP answers for calls that failed. customErrorHandler first sorts out the too-large
 * cases, which get a fixed JSON text, and sends the rest through HTTPStatusFromCode and
 * StatusRecordResponse, where the caller's codec writes the record. The functions share no state,
 * and a codec failure still ends in a complete answer.
 */
#include "cmd/quillmoor_server/front/error_handler.h"

#include <fmt/format.h>

#include "google/rpc/status.pb.h"
#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

// Used only in the message text: changing it here does not move the size at which a body is
// refused.
constexpr int kUploadLimitMiB = 64;

}  // namespace

// The switch names its codes without a default, so a compiler that checks enum switches can point
// out a new one. A value outside the listed codes falls through to 500.
int HTTPStatusFromCode(Code code) {
  switch (code) {
    case Code::kOk:
      return 200;
    case Code::kCancelled:
      return 499;
    case Code::kUnknown:
      return 500;
    case Code::kInvalidArgument:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kResourceExhausted:
      return 429;
    case Code::kFailedPrecondition:
      return 400;
    case Code::kAborted:
      return 409;
    case Code::kOutOfRange:
      return 400;
    case Code::kUnimplemented:
      return 501;
    case Code::kInternal:
      return 500;
    case Code::kUnavailable:
      return 503;
    case Code::kDataLoss:
      return 500;
    case Code::kUnauthenticated:
      return 401;
  }
  return 500;
}

bool UploadRequest(std::string_view method, std::string_view raw_path) {
  if (method != "POST") return false;
  // The constants are in decoded form, so the raw path is decoded before comparing. One that does
  // not decode counts as no upload.
  auto path = DecodePath(raw_path);
  return path && (*path == kFilesUploadPath || *path == kScenarioArchivePath);
}

HttpResponse writeTooLargeError(const IMarshaler& outbound) {
  google::rpc::Status any_record;  // any non-HttpBody value gives the codec's JSON type
  HttpResponse r;
  r.status = 413;
  r.Set("Content-Type", outbound.ContentType(any_record));
  r.body = fmt::format("{{\"error\":\"файл слишком большой (лимит {} МБ)\"}}\n", kUploadLimitMiB);
  return r;
}

HttpResponse StatusRecordResponse(const IMarshaler& outbound, int http_status, Code code, std::string_view message) {
  google::rpc::Status record;
  record.set_code(static_cast<int>(code));
  // Protobuf string fields must hold valid UTF-8, and error texts can carry arbitrary client
  // bytes.
  record.set_message(ToValidUtf8(message));
  HttpResponse r;
  r.status = http_status;
  r.Set("Content-Type", outbound.ContentType(record));
  auto body = outbound.Marshal(record);
  if (body) {
    r.body = std::move(*body);
  } else {
    // Replaces the status the caller asked for, since the intended record could not be written.
    // The literal body needs no codec; its 13 is gRPC's Internal.
    r.status = 500;
    r.body = R"({"code":13,"message":"failed to marshal error message"})";
  }
  return r;
}

HttpResponse customErrorHandler(const IMarshaler& outbound, std::string_view path, const Error& err,
                                const Metadata& header_metadata) {
  Code code = err.GetCode();
  // The three too-large cases return before header_metadata is added, so those answers carry none
  // of the call's headers. They must also stay ahead of the general mapping, which would make them
  // a plain 429 or 400.
  if (Is(err, ErrRequestBodyTooLarge)) return writeTooLargeError(outbound);
  if (code == Code::kResourceExhausted && (path == kFilesUploadPath || path == kScenarioArchivePath)) {
    return writeTooLargeError(outbound);
  }
  if (code == Code::kInvalidArgument && err.Text().find("request body too large") != std::string::npos) {
    return writeTooLargeError(outbound);
  }
  HttpResponse r = StatusRecordResponse(outbound, HTTPStatusFromCode(code), code, err.Text());
  r.Remove("Trailer");
  r.Remove("Transfer-Encoding");
  if (code == Code::kUnauthenticated) {
    // A header value cannot hold line breaks.
    std::string challenge = ToValidUtf8(err.Text());
    std::erase_if(challenge, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    r.Set("WWW-Authenticate", std::move(challenge));
  }
  AddOutgoingHeaders(header_metadata, r);
  return r;
}

}  // namespace quillmoor::front
