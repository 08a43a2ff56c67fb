#pragma once
// Each command group contributes its entries to the command table.

#include <vector>

#include "commands/dispatch/dispatcher.hpp"

namespace ostrel::commands {

std::vector<Command> inline_commands();        // inline.cpp
std::vector<Command> settings_commands();      // settings.cpp
std::vector<Command> games_commands();         // games.cpp
std::vector<Command> notifications_commands(); // notifications.cpp
std::vector<Command> downloads_commands();     // downloads.cpp
std::vector<Command> sync_commands();          // sync.cpp
std::vector<Command> updater_commands();       // updater.cpp
std::vector<Command> process_commands();       // process.cpp
std::vector<Command> minecraft_commands();     // minecraft.cpp
std::vector<Command> java_commands();          // java.cpp
std::vector<Command> tray_commands();          // tray.cpp
std::vector<Command> auth_commands();          // auth.cpp
std::vector<Command> sign_in_window_commands(); // ms_auth.cpp
std::vector<Command> mc_launch_commands();     // mc_launch.cpp

}  // namespace ostrel::commands
