// Any bytes as an error document from the store, a shared credentials file or a mime.types
// file: no crash, and what comes out is made of what went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/mime/types.h"
#include "internal/platform/s3/s3.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const s3::ErrorBody body = s3::ParseErrorBody(text);
  if (body.code.size() > size || body.message.size() > size) std::abort();
  if (auto creds = s3::ParseSharedCredentials(text, "default")) {
    if (creds->access_key_id.empty() || creds->secret_access_key.empty()) std::abort();
  }
  const mime::Types types = mime::Types::Parse(text);
  (void)types.ByName(text);
  return 0;
}
