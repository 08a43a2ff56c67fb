// update_tray_menu: the page relabels the tray's two items in its own language.

#include "commands/dispatch/groups.hpp"
#include "platform/tray_menu.hpp"

namespace ostrel::commands {

namespace {

// Arguments of update_tray_menu; fields() ties each member to the key the page sends, "showLabel"
// and "quitLabel".
struct UpdateTrayMenuArgs {
    std::string show_label;
    std::string quit_label;
    static constexpr auto fields() {
        return std::tuple{arg<&UpdateTrayMenuArgs::show_label>("showLabel"),
                          arg<&UpdateTrayMenuArgs::quit_label>("quitLabel")};
    }
};

// Hands both labels to the platform tray unchanged. A platform failure's text becomes the
// command's error, and success answers JSON null.
CommandResult update_tray_menu(const AppHandle& app, const UpdateTrayMenuArgs& args) {
    auto r = platform::set_tray_labels(app, args.show_label, args.quit_label);
    if (!r) return std::unexpected(r.error());
    return json_null();
}

}  // namespace

// Registers the single tray command under the name the page calls.
std::vector<Command> tray_commands() {
    return {command<UpdateTrayMenuArgs>("update_tray_menu", Mode::Inline, update_tray_menu)};
}

}  // namespace ostrel::commands
