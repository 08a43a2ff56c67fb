#pragma once
// Well-known folders of the Linux build.

#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::platform {

// $XDG_DATA_HOME/com.ostrel.launcher, else $HOME/.local/share/com.ostrel.launcher;
// with neither set the error is "unknown path". The folder need not exist.
std::expected<std::filesystem::path, std::string> app_data_folder();

// $HOME/Games/Ostrel.
std::string default_install_path();

// The per-user temporary folder (honours TMPDIR).
std::filesystem::path temp_folder();

}  // namespace ostrel::platform
