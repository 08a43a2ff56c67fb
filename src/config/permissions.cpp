/*
 * Builds the page's fixed permission table and answers access questions against it.
 * build_command_permissions turns the kGranted list into one allow grant per "plugin:NAME|COMMAND"
 * key and gives the opener its URL scope. check_plugin_command and check_open_url then consult
 * that table for each call, checking deny entries before allow entries, and both rely on
 * wildcard_match for labels and URLs.
 */
#include "config/permissions.hpp"

#include <initializer_list>

namespace ostrel::config {

namespace {

// One plug-in name paired with the command names granted under it.
struct PluginGrants {
    const char* plugin;
    std::initializer_list<const char*> commands;
};

// The plug-in commands the page's capability selects: the nine core defaults, the dialog and
// opener defaults and seven single window permissions.
const std::initializer_list<PluginGrants> kGranted = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
             "version"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "theme", "title", "close", "hide", "minimize", "set_title", "show",
                "start_dragging", "toggle_maximize"}},
};

}  // namespace

// Every key has the form "plugin:NAME|COMMAND", for example "plugin:dialog|open". Each key gets
// the same single Local grant, limited to the window labelled "main" and with no webview labels,
// so grant_applies can only match it through the window label. The denied map stays empty.
CommandPermissions build_command_permissions() {
    CommandPermissions p;
    CommandGrant grant;
    grant.context = ExecutionContext::Local;
    grant.window_labels = {"main"};
    for (const auto& group : kGranted) {
        for (const char* command : group.commands) {
            // operator[] creates the key's grant list on first use. A command listed twice under
            // one plug-in would get two identical grants.
            p.allowed[std::string("plugin:") + group.plugin + "|" + command].push_back(grant);
        }
    }
    // The allow entries are objects of the form {"url": pattern}, which is the shape
    // check_open_url's matcher reads. No deny entries are added.
    PluginScope opener;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        opener.allow.push_back(nlohmann::json{{"url", pattern}});
    p.plugin_scopes.emplace("opener", std::move(opener));
    return p;
}

// Only the last '*' is remembered: on a mismatch the star takes one more text byte and matching
// resumes after it. Trace "a*c" against "abc": 'a' matches; '*' sets star=1 and mark=1; 'c' fails
// against 'b', so the star absorbs 'b' (t=2); 'c' matches; the pattern is then used up, giving
// true.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Iterative glob with backtracking to the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

namespace {

// The context must agree first: a Local grant needs a local origin, and a Remote grant needs a
// non-local origin whose URL matches the pattern. After that, any matching webview or window label
// pattern is enough. A grant with both label lists empty never applies.
bool grant_applies(const CommandGrant& g, const CallOrigin& origin) {
    if (g.context == ExecutionContext::Local) {
        if (!origin.local) return false;
    } else {
        if (origin.local || !wildcard_match(g.remote_url_pattern, origin.url)) return false;
    }
    for (const auto& w : g.webview_labels)
        if (wildcard_match(w, origin.webview_label)) return true;
    for (const auto& w : g.window_labels)
        if (wildcard_match(w, origin.window_label)) return true;
    return false;
}

std::string not_allowed(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace

// A deny grant that applies wins over any allow grant. An unknown name and a known command with no
// grant fitting the origin get the same refusal text.
std::expected<std::vector<CommandGrant>, std::string> check_plugin_command(const CommandPermissions& permissions,
                                                                           std::string_view name,
                                                                           const CallOrigin& origin) {
    const std::string key(name);
    if (auto it = permissions.denied.find(key); it != permissions.denied.end()) {
        for (const auto& g : it->second)
            if (grant_applies(g, origin)) return std::unexpected(not_allowed(name));
    }
    auto it = permissions.allowed.find(key);
    if (it == permissions.allowed.end()) return std::unexpected(not_allowed(name));
    std::vector<CommandGrant> applying;
    for (const auto& g : it->second)
        if (grant_applies(g, origin)) applying.push_back(g);
    // The command exists but no grant fits the caller, for example a call from a window labelled
    // "settings" against grants for "main" only.
    if (applying.empty()) return std::unexpected(not_allowed(name));
    return applying;
}

std::expected<void, std::string> check_open_url(const CommandPermissions& permissions, std::string_view url,
                                                const std::optional<std::string>& with) {
    auto refuse = [&] {
        std::string text = "Not allowed to open url " + std::string(url);
        if (with) text += " with " + *with;
        return std::unexpected(text);
    };
    auto it = permissions.plugin_scopes.find("opener");
    // Without an opener scope, no URL may be opened.
    if (it == permissions.plugin_scopes.end()) return refuse();
    auto matches = [&](const nlohmann::json& entry) {
        if (!entry.is_object()) return false;
        auto u = entry.find("url");
        return u != entry.end() && u->is_string() && wildcard_match(u->get_ref<const std::string&>(), url);
    };
    // A matching deny entry refuses the URL even when an allow entry would also match.
    for (const auto& d : it->second.deny)
        if (matches(d)) return refuse();
    for (const auto& a : it->second.allow)
        if (matches(a)) return {};
    return refuse();
}

}  // namespace ostrel::config
