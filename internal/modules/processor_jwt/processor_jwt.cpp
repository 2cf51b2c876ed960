#include "internal/modules/processor_jwt/processor_jwt.h"

namespace quillmoor {
namespace {
const Error ErrTokensClosed = Error::New("tokens are not issued by this server", Code::kUnauthenticated);
}

Result<std::string> ClosedProcessorJWT::GenerateAccessToken(std::int64_t, const std::string&,
                                                            const std::vector<std::string>&) const {
  return Fail(ErrTokensClosed);
}
Result<std::string> ClosedProcessorJWT::GenerateRefreshToken(std::int64_t) const { return Fail(ErrTokensClosed); }
Result<JWTClaims> ClosedProcessorJWT::GetClaims(const std::string&) const { return Fail(ErrTokensClosed); }

}  // namespace quillmoor
