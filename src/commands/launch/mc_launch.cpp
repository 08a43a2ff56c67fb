// launch_minecraft: prepares an installed version and starts its Java process; the process's end
// is reported to the page as "game-exited".

#include "commands/launch/mc_launch.hpp"

#include "commands/dispatch/events.hpp"
#include "commands/dispatch/groups.hpp"
#include "commands/install/install.hpp"
#include "models/launch_records.hpp"
#include "models/records.hpp"
#include "models/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

namespace {

// Reports the game's end. Runs once, on the process layer's reaper thread, after the game's
// process has ended and been collected.
platform::ExitCallback watch_game_process(AppHandle app, std::string game_id) {
    return [app = std::move(app), game_id = std::move(game_id)](const platform::ExitStatus&) {
        (void)emit(app, "game-exited", models::GameExited{game_id});
    };
}

}  // namespace

std::expected<std::uint32_t, std::string> launch_minecraft(const AppHandle& app, const LaunchRequest& request) {
    const std::string& folder = request.install_path;
    // Every path Java gets in a list (class path, library path) lies below the folder: with the
    // lists' separator in it, no game could ever start from there.
    if (const std::string_view separator = kHostPlatform.classpath_separator;
        folder.find(separator) != std::string::npos) {
        const std::string shown(separator);
        return std::unexpected("The installation folder \"" + folder + "\" holds \"" + shown +
                               "\", which Java reads as a break between class path entries: choose a folder "
                               "whose path has no \"" + shown + "\"");
    }

    auto version_id = resolve_version_id(folder, request.mc_version, request.loader, request.loader_version);
    if (!version_id) return std::unexpected(version_id.error());
    auto profile = load_version_profile(folder, *version_id);
    if (!profile) return std::unexpected(profile.error());

    auto classpath = checked_classpath(*profile, folder, *version_id, request.mc_version);
    if (!classpath) return std::unexpected(classpath.error());

    const nlohmann::json* main_class = nullptr;
    if (profile->is_object())
        if (auto it = profile->find("mainClass"); it != profile->end() && it->is_string()) main_class = &*it;
    if (!main_class) return std::unexpected(std::string("Missing mainClass in profile"));

    std::string natives = join_path(join_path(join_path(folder, "versions"), *version_id), "natives");
    if (auto ok = check_classpath_entry("natives folder", models::utf8_lossy(natives)); !ok)
        return std::unexpected(ok.error());
    (void)platform::create_folders(natives);
    {
        // Natives land through temporary files below versions: no installation's clearing of
        // stale ones may run meanwhile.
        const auto writing = InstallationLock::join(folder);
        extract_natives(*profile, folder, natives);
    }

    auto args = build_launch_arguments({.ram_mb = request.ram_mb,
                                        .natives_folder = models::utf8_lossy(natives),
                                        .classpath = std::move(*classpath),
                                        .main_class = main_class->get<std::string>(),
                                        .version_id = *version_id,
                                        .mc_version = request.mc_version,
                                        .player_name = request.player_name,
                                        .player_uuid = request.player_uuid,
                                        .access_token = request.access_token,
                                        .install_path = folder},
                                       *profile);

    apply_first_run_options(folder, request.launcher_lang);
    if (auto servers = models::read_json_list<models::ServerEntry>(request.server_list_json);
        servers && !servers->empty())
        write_servers_dat(folder, *servers);

    // A bare program name is looked up in PATH; anything with a "/" is taken as a path.
    auto pid = platform::spawn({.program = request.java_path,
                                .args = std::move(args),
                                .working_folder = std::filesystem::path(folder),
                                .search_path = request.java_path.find('/') == std::string::npos,
                                .on_exit = watch_game_process(app, request.game_id)});
    if (!pid) return std::unexpected("Failed to launch Minecraft: " + pid.error());
    return *pid;
}

namespace {

CommandResult launch_minecraft_command(const AppHandle& app, const LaunchRequest& request) {
    auto pid = launch_minecraft(app, request);
    if (!pid) return std::unexpected(pid.error());
    return JsonText{std::to_string(*pid)};
}

}  // namespace

std::vector<Command> mc_launch_commands() {
    return {command<LaunchRequest>("launch_minecraft", Mode::Task, launch_minecraft_command)};
}

}  // namespace ostrel::commands
