// Feeds arbitrary bytes, cut into pieces as reads would cut them, to the HTTP request parser,
// the way HttpServer does.
// Whatever it is given, it must not throw, and what it keeps must stay within its limits and
// within what it was given: fields within the head limit, a body no longer than the input.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/quillmoor_server/front/request_parser.h"

namespace {

constexpr std::uint32_t kHeadLimit = 1024;

}  // namespace

// Input: byte 0 sets the size of the pieces (1 to 256 bytes); the rest is the wire.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  quillmoor::front::RequestParser parser(kHeadLimit);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  // Unparsed bytes wait for more, as in the server's read buffer.
  std::size_t start = 0;
  std::size_t end = 0;
  boost::beast::error_code ec;
  while (end < wire.size() && !parser.is_done()) {
    end = std::min(wire.size(), end + piece);
    if (!parser.Ready(wire.substr(start, end - start))) continue;  // as the server waits
    std::size_t used = parser.put(boost::asio::buffer(wire.data() + start, end - start), ec);
    start += used;
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }

  std::size_t fields = 0;
  for (const auto& f : parser.Fields()) fields += f.name.size() + f.value.size();
  if (fields > kHeadLimit) std::abort();
  if (parser.Body().size() > wire.size()) std::abort();
  if (parser.Method().size() + parser.Target().size() > kHeadLimit) std::abort();
  return 0;
}
