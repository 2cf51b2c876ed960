// The storyteller's rule written down step by step, with no index and no shortcut: every
// lookup rescans the places and normalises every code again. Slow on purpose; the fast
// storyteller must give exactly its results.
#pragma once

#include <span>
#include <string>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/story/story.h"

namespace quillmoor::storyteller_oracle {

story::Story GetStory(const cleaner::ICleaner& cleaner, const story::Story& scenario,
                      std::span<const std::string> codes);

}  // namespace quillmoor::storyteller_oracle
