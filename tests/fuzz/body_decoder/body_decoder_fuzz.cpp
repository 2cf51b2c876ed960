// Decodes arbitrary bodies, path values and queries into the request messages of every route,
// with both codecs. A request that decodes must encode to JSON and decode back to the same
// message (so nothing the decoder accepts can break an answer or a log line).
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/binding.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "proto/service.h"

namespace {

namespace pb = google::protobuf;
using namespace quillmoor::front;

const RouteTable& Table() {
  static const RouteTable table = *RouteTable::FromService(quillmoor::contract::QuillmoorServerService());
  return table;
}

}  // namespace

// Input: byte 0 picks the route, byte 1 the codec; then the path value(s), the query and the
// body, separated by 0xFF bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const Marshalers marshalers = Marshalers::Standard();
  const Route& route = Table().Routes()[data[0] % Table().Routes().size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  auto next = [&rest]() {
    std::size_t cut = rest.find('\xFF');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return std::string(part);
  };

  RouteTable::Match match{&route, {}};
  for (std::size_t i = 0; i < route.path.variables.size(); ++i) match.values.push_back(next());
  HttpRequest request;
  request.method = route.verb;
  request.query = next();
  request.body = std::string(rest);
  if (data[1] & 1) request.headers.push_back({"Content-Type", "application/zip"});
  const IMarshaler& inbound = marshalers.Inbound(request);

  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(route.method->input_type())->New());
  if (!BindRequest(match, request, inbound, message.get())) return 0;

  for (bool emit : {true, false}) {
    auto json = MessageToJson(*message, JsonWriteOptions{.emit_unpopulated = emit});
    if (!json) std::abort();
    std::unique_ptr<pb::Message> back(message->New());
    if (!JsonToMessage(*json, back.get())) std::abort();
    if (!pb::util::MessageDifferencer::Equals(*message, *back)) std::abort();
  }
  return 0;
}
