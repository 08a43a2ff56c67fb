#pragma once
// Well-known folders of the Linux build.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace ostrel::platform {

// $XDG_DATA_HOME/com.ostrel.launcher, else $HOME/.local/share/com.ostrel.launcher;
// with neither set the error is "unknown path". The folder need not exist.
std::expected<std::filesystem::path, std::string> app_data_folder();

// The file `name` directly in the shell's application-data folder, which is created (with every
// missing parent) when missing and closed to other users (0700). Errors: the shell's text, or
// the file system's. The files there are written 0600 (kPrivateFileMode).
std::expected<std::filesystem::path, std::string> app_data_file(const Shell& shell, std::string_view name);
inline constexpr unsigned kPrivateFileMode = 0600;

// $HOME/Games/Ostrel.
std::string default_install_path();

// The per-user temporary folder (honours TMPDIR).
std::filesystem::path temp_folder();

}  // namespace ostrel::platform
