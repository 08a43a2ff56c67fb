// update_tray_menu: the page relabels the tray's two items in its own language.

#include "app/tray.hpp"
#include "commands/groups.hpp"

namespace ostrel::commands {

std::vector<Command> tray_commands() {
    return {
        {"update_tray_menu", {{"showLabel", ArgType::Text}, {"quitLabel", ArgType::Text}}, Mode::Inline,
         [](const CommandContext& c) -> CommandResult {
             auto r = app::set_tray_labels(c.app, c.args.text(0), c.args.text(1));
             if (!r) return std::unexpected(r.error());
             return json_null();
         }},
    };
}

}  // namespace ostrel::commands
