// Any bytes: no crash, reads nothing past the sniffing window, and always one known type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/mime/sniff.h"

using namespace quillmoor;

// Sniffs the whole input, checks the answer against a fixed list, then sniffs just the leading
// window and expects the same answer. A broken rule ends in abort(), which the fuzzer records as a
// crash along with the input that caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and kept for all later inputs; the views point at string literals, so
  // they stay valid. The match is on the full text, charset parameter included, so a type newly
  // returned by Sniff has to be added here or the target aborts on it.
  static const std::set<std::string_view> kTypes = {"text/html; charset=utf-8",
                                                    "text/xml; charset=utf-8",
                                                    "text/plain; charset=utf-8",
                                                    "text/plain; charset=utf-16be",
                                                    "text/plain; charset=utf-16le",
                                                    "application/octet-stream",
                                                    "application/pdf",
                                                    "application/postscript",
                                                    "image/x-icon",
                                                    "image/bmp",
                                                    "image/gif",
                                                    "image/webp",
                                                    "image/png",
                                                    "image/jpeg",
                                                    "audio/aiff",
                                                    "audio/mpeg",
                                                    "application/ogg",
                                                    "audio/midi",
                                                    "video/avi",
                                                    "audio/wave",
                                                    "video/mp4",
                                                    "video/webm",
                                                    "font/ttf",
                                                    "font/otf",
                                                    "font/collection",
                                                    "font/woff",
                                                    "font/woff2",
                                                    "application/vnd.ms-fontobject",
                                                    "application/x-gzip",
                                                    "application/zip",
                                                    "application/x-rar-compressed"};
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string_view type = mime::Sniff(content);
  // Empty input gets this far too and must also yield a listed type; an empty answer is not in the
  // set and aborts.
  if (!kTypes.contains(type)) std::abort();
  // At or below kSniffLength the prefix would be the whole input, so a second call would compare
  // nothing new. With kSniffLength + 1 bytes, the second call drops the last byte, and that byte
  // must not change the type.
  if (size > mime::kSniffLength && mime::Sniff(std::string_view(content).substr(0, mime::kSniffLength)) != type) {
    std::abort();
  }
  return 0;
}
