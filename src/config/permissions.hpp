#pragma once
// The page's permission table: which plug-in commands the page may call, from which window and
// which content, and which URLs the opener may hand to the system. Built once at start-up.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::config {

enum class ExecutionContext { Local, Remote };

struct CommandGrant {
    ExecutionContext context = ExecutionContext::Local;
    std::string remote_url_pattern;           // only for Remote
    std::vector<std::string> window_labels;   // wildcard patterns
    std::vector<std::string> webview_labels;  // wildcard patterns
    std::optional<std::uint64_t> scope;
};

struct PluginScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandPermissions {
    bool app_commands_looked_up = false;
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, PluginScope> command_scopes;
    std::map<std::string, PluginScope> plugin_scopes;
};

// Where a call comes from.
struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    bool local = true;       // content served from the embedded interface
    std::string url;         // the page's URL (matters for remote grants)
};

CommandPermissions build_command_permissions();

// "*" stands for any run of characters (none included); everything else matches itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

// True for names of the form "plugin:NAME|COMMAND".
bool is_plugin_command(std::string_view name);

// The access check of one plug-in call: the applying grants, or the refusal text
// "Command {} not allowed by ACL".
std::expected<std::vector<CommandGrant>, std::string> check_plugin_command(const CommandPermissions& permissions,
                                                                           std::string_view name,
                                                                           const CallOrigin& origin);

// The opener's URL check: success when the whole URL matches one of the opener's "url"
// allow patterns and none of its deny patterns; else "Not allowed to open url {}{}" (the
// second part " with {program}" when a program was named).
std::expected<void, std::string> check_open_url(const CommandPermissions& permissions, std::string_view url,
                                                const std::optional<std::string>& with);

}  // namespace ostrel::config
