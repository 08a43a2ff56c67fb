/*
 * Registers no settings commands: this group's list is empty.
 */
#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> settings_commands() { return {}; }

}  // namespace ostrel::commands
