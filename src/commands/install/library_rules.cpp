/*
 * Decides which libraries of a version profile apply on the host, by their "rules", and turns a
 * Maven coordinate into a relative path and a download URL. Both functions read only their
 * arguments and keep no state.
 */
#include "commands/install/library_rules.hpp"

#include <array>
#include <vector>

namespace ostrel::commands {

namespace {

// An "os" condition that is not an object matches. A "name" must equal `target.os_name` exactly.
// An "arch", when given, must be one of the three 64-bit spellings below, whatever the target is.
bool os_matches(const nlohmann::json& os, const TargetPlatform& target) {
    if (!os.is_object()) return true;
    if (auto it = os.find("name"); it != os.end() && it->is_string()) {
        if (it->get_ref<const std::string&>() != target.os_name) return false;
    }
    if (auto it = os.find("arch"); it != os.end() && it->is_string()) {
        static constexpr std::array<std::string_view, 3> kArches{"x64", "amd64", "x86_64"};
        const auto& arch = it->get_ref<const std::string&>();
        bool any = false;
        for (auto a : kArches) any = any || arch == a;
        if (!any) return false;
    }
    return true;
}

}  // namespace

bool library_allowed(const nlohmann::json& library, const TargetPlatform& target) {
    if (!library.is_object()) return true;
    auto rules = library.find("rules");
    if (rules == library.end() || !rules->is_array()) return true;
    // Starts at false, so an empty rules array forbids the library. A rule that is not an object
    // counts as an unconditional "allow". Example:
    // [{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}] on a non-osx target skips the
    // second rule and stays allowed.
    bool allowed = false;
    for (const auto& rule : *rules) {
        std::string_view action = "allow";
        if (rule.is_object()) {
            if (auto a = rule.find("action"); a != rule.end() && a->is_string()) {
                action = a->get_ref<const std::string&>();
            }
            if (auto os = rule.find("os"); os != rule.end() && !os_matches(*os, target)) continue;
        }
        allowed = action == "allow";
    }
    return allowed;
}

std::pair<std::string, std::string> maven_artifact(std::string_view name, std::string_view repository) {
    std::vector<std::string_view> parts;
    // Splits on every colon and keeps empty parts, so "a::c" gives three parts with an empty
    // artifact. Example: "org.ow2.asm:asm:9.6" gives "org/ow2/asm/asm/9.6/asm-9.6.jar". Parts
    // after the fourth are ignored.
    for (std::size_t start = 0;;) {
        auto colon = name.find(':', start);
        parts.push_back(name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3) return {std::string(name), std::string()};

    std::string group(parts[0]);
    for (auto& c : group) {
        if (c == '.') c = '/';
    }
    const std::string artifact(parts[1]);
    const std::string version(parts[2]);
    std::string file = artifact + "-" + version;
    if (parts.size() > 3 && !parts[3].empty()) file += "-" + std::string(parts[3]);
    file += ".jar";

    std::string path = group + "/" + artifact + "/" + version + "/" + file;
    while (!repository.empty() && repository.back() == '/') repository.remove_suffix(1);
    std::string url = std::string(repository) + "/" + path;
    return {std::move(path), std::move(url)};
}

}  // namespace ostrel::commands
