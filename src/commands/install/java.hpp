#pragma once
// Java runtimes below <installation>/jdk/<major>, fetched from the Adoptium API on demand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/dispatch/dispatcher.hpp"

namespace ostrel::commands {

struct EnsureJavaArgs {
    std::uint32_t java_major = 0;
    std::string install_path;
    static constexpr auto fields() {
        return std::tuple{arg<&EnsureJavaArgs::java_major>("javaMajor"),
                          arg<&EnsureJavaArgs::install_path>("installPath")};
    }
};

// The first regular file named `executable` with an executable bit below `folder`, depth first
// in listing order, links not followed; nothing when there is none or the folder cannot be read.
std::optional<std::filesystem::path> find_java_executable(const std::filesystem::path& folder,
                                                          std::string_view executable);

// Answers the path of the runtime's Java executable, installing the runtime first when needed.
// A runtime is unpacked beside jdk/<major> and renamed into place only when complete, one
// provisioning of a runtime at a time (a second call waits, then finds it ready).
CommandResult ensure_java(const AppHandle& app, const EnsureJavaArgs& args);

}  // namespace ostrel::commands
