/*
 * Parses channel names, payloads and Last-Event-ID values strictly, and writes events out as
 * stream frames. Unusable input comes back as an empty optional and throws nothing, so callers
 * test the result. Numbers in channel names and headers share one digit parser. The functions keep
 * no state.
 */
#include "internal/services/game_events/events.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace quillmoor::game_events {
namespace {

std::optional<std::int64_t> Digits(std::string_view text) {
  // The largest int64, 9223372036854775807, has 19 digits, so longer text is refused even when it
  // is only zero-padded.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars itself accepts a minus sign and stops quietly at the first non-digit: "12x" parses
  // as 12 but leaves end short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> GameOfChannel(std::string_view channel) {
  if (!channel.starts_with(repos::kGameEventChannelPrefix)) return std::nullopt;
  return Digits(channel.substr(repos::kGameEventChannelPrefix.size()));
}

std::optional<Event> ParsePayload(std::string payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  auto kind = doc.find("kind");
  if (id == doc.end() || !id->is_number_integer() || kind == doc.end() || !kind->is_string()) return std::nullopt;
  Event e;
  e.seq = id->get<std::int64_t>();
  // An unsigned id above the int64 range turns negative in the conversion and is refused here too.
  if (e.seq <= 0) return std::nullopt;
  e.kind = kind->get<std::string>();
  if (auto team = doc.find("team"); team != doc.end() && team->is_number_integer()) e.team = team->get<std::int64_t>();
  // Moved last, since doc holds its own copies of the members.
  e.payload = std::move(payload);
  return e;
}

std::string Frame(const Event& event) {
  std::string out;
  out.reserve(event.payload.size() + event.kind.size() + 40);
  out += "id: ";
  out += std::to_string(event.seq);
  out += "\nevent: ";
  out += std::string_view(event.kind).substr(0, event.kind.find_first_of("\r\n"));
  std::string_view data = event.payload;
  // Runs at least once, so an empty payload still gets one data line; "a\r\nb" gives "data: a" and
  // "data: b".
  while (true) {
    std::size_t br = data.find_first_of("\r\n");
    out += "\ndata: ";
    out += data.substr(0, br);
    if (br == std::string_view::npos) break;
    // "\r\n" is one line break, as a reader counts it.
    std::size_t skip = data.compare(br, 2, "\r\n") == 0 ? 2 : 1;
    data.remove_prefix(br + skip);
  }
  out += "\n\n";
  return out;
}

std::optional<std::int64_t> ParseLastEventId(std::string_view text) { return Digits(text); }

}  // namespace quillmoor::game_events
