// Feeds arbitrary text to what the event streams read from a request and a notification: the
// stream path, the Last-Event-ID header and an event's payload. None may crash; a Last-Event-ID
// that is taken reads back as the same digits; and an event's frame holds exactly one blank
// line, at its end, whatever its kind and payload, so a payload can never end a frame early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/router.h"
#include "internal/services/game_events/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = front::MatchEventsPath(text)) {
    if (path->raw_id.empty() || path->raw_id.find('/') != std::string::npos) std::abort();
  }
  if (auto last = game_events::ParseLastEventId(text)) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoll(std::string(text)) != *last) {
      std::abort();
    }
  }
  // The first NUL splits the input into a kind and a payload.
  std::size_t split = text.find('\0');
  game_events::Event e;
  e.seq = 1;
  e.kind = std::string(text.substr(0, split));
  e.payload = split == std::string_view::npos ? "" : std::string(text.substr(split + 1));
  std::string frame = game_events::Frame(e);
  if (!frame.ends_with("\n\n") || frame.find("\n\n") != frame.size() - 2 || frame.find('\r') != std::string::npos) {
    std::abort();
  }
  (void)game_events::ParsePayload(std::string(text));
  return 0;
}
