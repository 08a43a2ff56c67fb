/*
 * Declares the argument structs and entry points of three install commands: vanilla Minecraft, the
 * Forge loader and the Fabric loader, each put into an installation folder. Each struct lists its
 * members through a constexpr fields() tuple that ties a member pointer to the key text the page
 * sends. The matching function takes the app handle and that struct and answers a CommandResult.
 */
#pragma once
// Installing a game version, the Forge loader and the Fabric loader into an installation folder:
//   versions/<id>/<id>.json, versions/<id>/<id>.jar, libraries/<maven path>,
//   assets/indexes/<index id>.json, assets/objects/<first two of hash>/<hash>, .temp/

#include <string>
#include <tuple>

#include "commands/dispatch/dispatcher.hpp"

namespace ostrel::commands {

struct InstallMinecraftArgs {
    std::string mc_version;
    std::string install_path;
    // The tuple's key texts are camelCase while the members are snake_case, so renaming a member
    // leaves the page's key unchanged, and changing a key text changes what the page must send.
    static constexpr auto fields() {
        return std::tuple{arg<&InstallMinecraftArgs::mc_version>("mcVersion"),
                          arg<&InstallMinecraftArgs::install_path>("installPath")};
    }
};

struct InstallForgeArgs {
    std::string mc_version;
    std::string forge_version;
    std::string install_path;
    static constexpr auto fields() {
        return std::tuple{arg<&InstallForgeArgs::mc_version>("mcVersion"),
                          arg<&InstallForgeArgs::forge_version>("forgeVersion"),
                          arg<&InstallForgeArgs::install_path>("installPath")};
    }
};

struct InstallFabricArgs {
    std::string mc_version;
    std::string loader_version;
    std::string install_path;
    static constexpr auto fields() {
        return std::tuple{arg<&InstallFabricArgs::mc_version>("mcVersion"),
                          arg<&InstallFabricArgs::loader_version>("loaderVersion"),
                          arg<&InstallFabricArgs::install_path>("installPath")};
    }
};

CommandResult install_minecraft(const AppHandle& app, const InstallMinecraftArgs& args);
CommandResult install_forge(const AppHandle& app, const InstallForgeArgs& args);
CommandResult install_fabric(const AppHandle& app, const InstallFabricArgs& args);

}  // namespace ostrel::commands
