/*
 * Converts by casting the code's number both ways, so Code and grpc::StatusCode must keep the same
 * numbering.
 */
#include "internal/platform/rpc/status.h"

namespace quillmoor::rpc {

grpc::Status ToStatus(const Error& err) {
  return grpc::Status(static_cast<grpc::StatusCode>(err.GetCode()), err.Text());
}

Result<void> FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return Fail(status.error_message(), static_cast<Code>(status.error_code()));
}

}  // namespace quillmoor::rpc
