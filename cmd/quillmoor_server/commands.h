// The binary's commands besides serving: given any argument, main runs this instead of the server.
#pragma once

#include <span>
#include <string_view>

namespace quillmoor {

// Runs the command that words (the arguments after the program's name) name, with DATABASE_URL
// from the environment or .env as the server reads it; its exit status (0 done, 1 failed,
// 2 a usage error). Messages go to stderr, what a command shows to stdout.
int RunCommand(std::span<const std::string_view> words);

}  // namespace quillmoor
