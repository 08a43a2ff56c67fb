/*
 * Registers no updater commands: the list handed back is empty.
 */
#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> updater_commands() { return {}; }

}  // namespace ostrel::commands
