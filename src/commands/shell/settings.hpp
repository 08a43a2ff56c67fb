#pragma once
// What the rest of the program reads of the local state outside the page's commands.

#include <string>

#include "platform/shell.hpp"

namespace ostrel::commands {

// The language the player chose in the saved settings ("system" and anything else included, as
// saved); "system" when there is no usable state file.
std::string saved_language(const AppHandle& app);

}  // namespace ostrel::commands
