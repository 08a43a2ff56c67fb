#pragma once
// File sync: the sync type that governs a path and the listing of local files. The command
// itself (`sync_files`) is in the table of sync.cpp; these two are open for tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::commands {

// Folder path (exactly as the manifest writes it) -> its sync type; a later rule for the same
// path replaces the earlier one.
using FolderRules = std::unordered_map<std::string, std::string>;

// The type that governs `path`: the deepest folder rule holding it, walking up past "inherit"
// and undeclared levels, else `root_type`. Texts are compared byte for byte.
std::string resolve_sync_type(std::string_view path, const FolderRules& folders, std::string_view root_type);

// The regular files under `folder` (links are neither listed nor followed, unreadable parts are
// left out), relative to it, "/" between names, invalid UTF-8 turned into U+FFFD.
std::unordered_set<std::string> list_local_files(const std::filesystem::path& folder);

}  // namespace ostrel::commands
