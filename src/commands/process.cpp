#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> process_commands() { return {}; }

}  // namespace ostrel::commands
