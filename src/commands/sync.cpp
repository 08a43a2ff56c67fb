#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> sync_commands() { return {}; }

}  // namespace ostrel::commands
