#pragma once
// Each command group contributes its entries to the command table.

#include <vector>

#include "commands/dispatch/dispatcher.hpp"

namespace ostrel::commands {

// shell/: the machine, the local state, the tray
std::vector<Command> inline_commands();         // inline.cpp
std::vector<Command> settings_commands();       // settings.cpp
std::vector<Command> tray_commands();           // tray.cpp
// content/: the content service, downloads, file sync, self-update
std::vector<Command> games_commands();          // games.cpp
std::vector<Command> notifications_commands();  // notifications.cpp
std::vector<Command> downloads_commands();      // downloads.cpp
std::vector<Command> sync_commands();           // sync.cpp
std::vector<Command> updater_commands();        // updater.cpp
// account/: sign-in and the player's head
std::vector<Command> auth_commands();           // auth.cpp
std::vector<Command> sign_in_window_commands(); // ms_auth.cpp
// install/: Minecraft versions, loaders, Java runtimes
std::vector<Command> minecraft_commands();      // minecraft.cpp
std::vector<Command> java_commands();           // java.cpp
// launch/: starting games and the games that run
std::vector<Command> mc_launch_commands();      // mc_launch.cpp
std::vector<Command> process_commands();        // process.cpp

}  // namespace ostrel::commands
