#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> downloads_commands() { return {}; }

}  // namespace ostrel::commands
