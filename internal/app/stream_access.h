// Who may watch a game's event stream: exactly whom the call it mirrors lets in, GetGame for a
// game's stream and GetTeamStory for a team's. The check is that very call, made under
// WithStreamAccess: it takes the same road (the token, the level, the worker lanes) and is
// refused with the same answers, but a granted call answers nothing of the game or the story;
// the game's id lands in the StreamAccess instead. The key is a context value, never metadata,
// so no client can ask for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/platform/context.h"

namespace quillmoor::app {

struct StreamAccess {
  std::optional<std::int64_t> game;  // set once the call has let the caller in
};

// ctx for a call that checks a stream's subscriber into access.
Context WithStreamAccess(const Context& ctx, std::shared_ptr<StreamAccess> access);
// The check a call serves, or nullptr for a call of its own.
StreamAccess* StreamAccessOf(const Context& ctx);

}  // namespace quillmoor::app
