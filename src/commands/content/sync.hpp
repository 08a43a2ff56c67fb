#pragma once
// File sync: the sync type that governs a path. The command itself (`sync_files`) is in the
// table of sync.cpp; this is open for tests.

#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::commands {

// Folder path (exactly as the manifest writes it) -> its sync type; a later rule for the same
// path replaces the earlier one.
using FolderRules = std::unordered_map<std::string, std::string>;

// The type that governs `path`: the deepest folder rule holding it, walking up past "inherit"
// and undeclared levels, else `root_type`. Texts are compared byte for byte.
std::string resolve_sync_type(std::string_view path, const FolderRules& folders, std::string_view root_type);

}  // namespace ostrel::commands
