#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> games_commands() { return {}; }

}  // namespace ostrel::commands
