#include "platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/identity.hpp"
#include "platform/fs.hpp"

namespace ostrel::platform {

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return std::filesystem::path(xdg) / config::kAppIdentifier;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / ".local" / "share" / config::kAppIdentifier;
    return std::unexpected(std::string("unknown path"));
}

std::string default_install_path() {
    return (std::filesystem::path(home_folder()) / "Games" / "Ostrel").string();
}

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

std::expected<std::filesystem::path, std::string> app_data_file(const Shell& shell, std::string_view name) {
    auto folder = shell.app_data_folder();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = create_folders(*folder); !made) return std::unexpected(made.error());
    // It holds the saved account and its key: closed to other users, also when an older copy
    // made it open (on a file system without permissions this is left as it is).
    struct stat st {};
    if (::stat(folder->c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(folder->c_str(), 0700);
    return *folder / name;
}

}  // namespace ostrel::platform
