#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> notifications_commands() { return {}; }

}  // namespace ostrel::commands
