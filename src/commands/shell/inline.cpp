// The commands answered on the calling thread: small facts about this machine.

#include <string>

#include "commands/dispatch/groups.hpp"
#include "models/json_value.hpp"
#include "platform/paths.hpp"
#include "platform/sysinfo.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

// Every command here runs in Inline mode, takes no arguments and answers with JSON text.
std::vector<Command> inline_commands() {
    return {
        command("get_total_memory", Mode::Inline,
                [](const AppHandle&) -> CommandResult {
                    // Integer division gives whole mebibytes rounded down: 17179869184 bytes
                    // becomes 16384.
                    return JsonText{std::to_string(platform::total_memory_bytes() / 1048576)};
                }),
        command("get_default_install_path", Mode::Inline,
                [](const AppHandle&) -> CommandResult {
                    return JsonText{models::json_string(platform::default_install_path())};
                }),
        command("get_path_separator", Mode::Inline,
                [](const AppHandle&) -> CommandResult {
                    // json_string quotes and escapes the value, so a backslash separator still
                    // arrives as a valid JSON string.
                    return JsonText{models::json_string(kHostPlatform.path_separator)};
                }),
    };
}

}  // namespace ostrel::commands
