// The plug-in commands the page may call (after the permission check): window, app, event,
// dialog and opener, and the tray's get_by_id. Granted commands that this shell does not carry
// answer a clear error.

#include <gdk/gdk.h>

#include "config/permissions.hpp"
#include "models/json_value.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

using Result = std::expected<std::string, std::string>;

// Answers go back as the text of a JSON value, so a flag becomes the bare word true or false and a
// text goes through models::json_string.
std::string json_bool(bool b) { return b ? "true" : "false"; }
std::string json_text(std::string_view s) { return models::json_string(s); }

// Gives nothing when the arguments are not an object, the key is absent or its value is not a
// string: {"value": 5} reads as a missing "value", just as {} does.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a real JSON true counts; an absent key, a non-object or the string "true" all read as
// false.
bool bool_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// For command "plugin:window|set_title" and key "value" the text is: invalid args `value` for
// command `plugin:window|set_title`: command plugin:window|set_title missing required key value.
Result missing(const std::string& command, const char* key) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + command +
                           "`: command " + command + " missing required key " + key);
}

// The window a window command acts on: the one named by "label", else the caller's.
WindowEntry* target_window(GtkShell& shell, WindowEntry& caller, const nlohmann::json& args) {
    // A label that names no window gives null and the command fails with "window not found"; it
    // does not fall back to the caller. Only an absent or non-string label means the caller.
    if (auto label = text_arg(args, "label")) return shell.find(*label);
    return &caller;
}

std::string size_json(int w, int h) {
    return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}
std::string position_json(int x, int y) { return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}"; }

// Starts a move with button 1 at the pointer's current position, as if the button had just been
// pressed there. With no pointer device the drag is skipped and the command still answers null.
void begin_drag_at_pointer(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

// The state is read once, before the command is chosen. A window that has no GdkWindow yet reads
// as state 0, so every state query answers false and a toggle maximizes.
Result window_command(GtkShell& shell, WindowEntry& caller, const std::string& cmd, const nlohmann::json& args) {
    WindowEntry* w = target_window(shell, caller, args);
    if (w == nullptr) return std::unexpected(std::string("window not found"));
    GtkWindow* win = w->window;
    GtkWidget* widget = GTK_WIDGET(win);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const int scale = gtk_widget_get_scale_factor(widget);

    // Each action runs through the comma operator and then answers null; the page learns nothing
    // of whether the window manager obeyed.
    if (cmd == "minimize") return gtk_window_iconify(win), Result("null");
    if (cmd == "hide") return gtk_widget_hide(widget), Result("null");
    if (cmd == "show") return gtk_widget_show(widget), gtk_window_present(win), Result("null");
    if (cmd == "close") return gtk_window_close(win), Result("null");
    if (cmd == "start_dragging") return begin_drag_at_pointer(win), Result("null");
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        if (state & GDK_WINDOW_STATE_MAXIMIZED) {
            gtk_window_unmaximize(win);
        } else {
            gtk_window_maximize(win);
        }
        return "null";
    }
    if (cmd == "set_title") {
        auto value = text_arg(args, "value");
        if (!value) return missing("plugin:window|set_title", "value");
        gtk_window_set_title(win, value->c_str());
        return "null";
    }
    if (cmd == "title") return json_text(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (cmd == "is_visible") return json_bool(gtk_widget_get_visible(widget));
    if (cmd == "is_minimized") return json_bool(state & GDK_WINDOW_STATE_ICONIFIED);
    if (cmd == "is_maximized") return json_bool(state & GDK_WINDOW_STATE_MAXIMIZED);
    if (cmd == "is_fullscreen") return json_bool(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (cmd == "is_focused") return json_bool(gtk_window_is_active(win));
    if (cmd == "is_decorated") return json_bool(gtk_window_get_decorated(win));
    if (cmd == "is_resizable") return json_bool(gtk_window_get_resizable(win));
    if (cmd == "is_always_on_top") return json_bool(state & GDK_WINDOW_STATE_ABOVE);
    // These four are fixed to true without asking the window.
    if (cmd == "is_closable" || cmd == "is_minimizable" || cmd == "is_maximizable" || cmd == "is_enabled")
        return json_bool(true);
    // Written with ".0" so the page reads a float: scale 2 answers "2.0".
    if (cmd == "scale_factor") return std::to_string(scale) + ".0";
    // GTK's logical sizes are multiplied by the scale factor to give device pixels: 800 by 600 at
    // scale 2 answers {"width":1600,"height":1200}. Inner and outer answer the same numbers.
    if (cmd == "inner_size" || cmd == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        return size_json(width * scale, height * scale);
    }
    if (cmd == "inner_position" || cmd == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        return position_json(x * scale, y * scale);
    }
    // The pointer position is scaled like sizes and written with ".0" on each number; without a
    // seat it answers x and y of 0.0.
    if (cmd == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        gint x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return "{\"x\":" + std::to_string(x * scale) + ".0,\"y\":" + std::to_string(y * scale) + ".0}";
    }
    if (cmd == "get_all_windows") {
        std::string out = "[";
        // The separator goes in only once the text holds more than "[", so the first label gets no
        // leading comma: labels a and b give ["a","b"].
        for (const auto& label : shell.labels()) out += (out.size() > 1 ? "," : "") + json_text(label);
        return out + "]";
    }
    if (cmd == "theme") return "null";
    return std::unexpected("plugin:window|" + cmd + " is not available in this shell");
}

Result app_command(GtkShell& shell, const std::string& cmd) {
    const auto& ctx = shell.context();
    if (cmd == "name") return json_text(ctx.package.name);
    if (cmd == "version") return json_text(ctx.package.version.text());
    if (cmd == "identifier") return json_text(ctx.config.identifier);
    // The major, minor and micro version of the WebKitGTK library in use, joined with dots into
    // one JSON text.
    if (cmd == "shell_version")
        return json_text(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                         "." + std::to_string(webkit_get_micro_version()));
    if (cmd == "bundle_type") return "null";
    // Listeners live in the page's own script, so there is nothing to record here; both answer
    // null.
    if (cmd == "register_listener" || cmd == "remove_listener") return "null";
    return std::unexpected("plugin:app|" + cmd + " is not available in this shell");
}

Result event_command(GtkShell& shell, const std::string& cmd, const nlohmann::json& args) {
    // listen answers the id 0 for every listener and unlisten answers null; the page's script
    // keeps its own listeners.
    if (cmd == "listen" || cmd == "unlisten") return cmd == "listen" ? Result("0") : Result("null");
    if (cmd == "emit" || cmd == "emit_to") {
        auto name = text_arg(args, "event");
        if (!name) return missing("plugin:event|" + cmd, "event");
        // An absent payload is sent as null; a present one is written out again from its parsed
        // value with append_json_value.
        std::string payload = "null";
        if (args.contains("payload")) {
            payload.clear();
            models::append_json_value(payload, args["payload"]);
        }
        if (cmd == "emit") {
            // emit goes through the shell to every page; emit_to reaches one window only.
            shell.emit(*name, JsonText{payload});
        } else {
            // The target is read either as an object's "label" or as a plain string. A label that
            // names no window drops the event and still answers null.
            auto label = args.contains("target") && args["target"].is_object() ? text_arg(args["target"], "label")
                                                                               : text_arg(args, "target");
            if (!label) return missing("plugin:event|emit_to", "target");
            if (WindowEntry* w = shell.find(*label)) shell.send_event(*w, *name, payload);
        }
        return "null";
    }
    return std::unexpected("plugin:event|" + cmd + " is not available in this shell");
}

// --- dialogs -------------------------------------------------------------------------------

struct DialogCall {
    // Owned by the dialog's response handler, which frees it there; the dialog is answered exactly
    // once, when GTK reports its response.
    PageResponder respond;
    std::string kind;  // message, ask, confirm
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    // Only Yes and OK count as a yes; No, Cancel and closing the dialog by other means all answer
    // false.
    const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // The dialog is destroyed before the page is answered. A plain message answers null whatever
    // button closed it.
    call->respond(call->kind == "message" ? Result("null") : Result(json_bool(yes)));
}

GtkMessageType message_type(const std::optional<std::string>& kind) {
    // Any other kind, an absent one included, gives an information box.
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

void message_dialog(WindowEntry& caller, const std::string& cmd, const nlohmann::json& args, PageResponder respond) {
    auto message = text_arg(args, "message");
    if (!message) return respond(missing("plugin:dialog|" + cmd, "message"));
    // ask gets Yes and No, confirm gets OK and Cancel, and message gets a single OK.
    GtkButtonsType buttons = cmd == "ask" ? GTK_BUTTONS_YES_NO : cmd == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    // The message is passed through "%s" so a % in the page's text is shown as it is and not read
    // as a format.
    GtkWidget* dialog = gtk_message_dialog_new(caller.window, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(text_arg(args, "kind")),
                                               buttons, "%s", message->c_str());
    if (auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // Answered from the response signal: a nested loop inside a WebKit handler is avoided.
    auto* call = new DialogCall{std::move(respond), cmd};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show_all(dialog);
}

// Only an accepted dialog gives paths; a cancelled one answers null. Each file name from GTK is
// copied and then freed, and the list itself is freed after the loop.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    Result result("null");
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> paths;
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        // A multiple choice always answers an array, even one holding a single path; a single
        // choice answers the first path, or null when there is none.
        if (call->kind == "multiple") {
            std::string out = "[";
            for (const auto& p : paths) out += (out.size() > 1 ? "," : "") + json_text(p);
            result = out + "]";
        } else if (!paths.empty()) {
            result = json_text(paths.front());
        }
    }
    // The native dialog was made by gtk_file_chooser_native_new and is released here, once its
    // response has been read.
    g_object_unref(dialog);
    call->respond(result);
}

void file_dialog(WindowEntry& caller, const std::string& cmd, const nlohmann::json& args, PageResponder respond) {
    // A save dialog ignores "directory" and "multiple".
    const bool save = cmd == "save";
    const bool directory = !save && bool_arg(args, "directory");
    const bool multiple = !save && bool_arg(args, "multiple");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = text_arg(args, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, caller.window, action,
                                                               nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (auto start = text_arg(args, "defaultPath")) {
        // An existing folder opens the dialog there. Any other defaultPath is used whole as the
        // proposed file name when saving, and is ignored when opening.
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
        } else if (save) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), start->c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The kind tells on_file_response whether to answer an array or a single path.
    auto* call = new DialogCall{std::move(respond), multiple ? "multiple" : "single"};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// --- opener --------------------------------------------------------------------------------

Result open_uri(const std::string& uri) {
    // The failure text comes from GLib's error when there is one.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return "null";
}

// Why a URL that the scope admits is still not handed on, or nothing: a control character (a
// handler may read a line feed as the end of its argument), or an http(s) URL without a host
// (the handler would have to guess what it names).
std::optional<std::string> url_fault(const std::string& url) {
    // C0 controls, DEL, and the C1 controls U+0080 to U+009F (0xc2 0x80 to 0xc2 0x9f in UTF-8).
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const auto next = i + 1 < url.size() ? static_cast<unsigned char>(url[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return "it holds a control character";
    }
    gchar* scheme = g_uri_parse_scheme(url.c_str());
    const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||  //
                                           g_ascii_strcasecmp(scheme, "https") == 0);
    g_free(scheme);
    // Only http and https, compared without regard to case, must name a host; mailto: or tel: pass
    // without one.
    if (!web) return std::nullopt;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
    const bool has_host = uri != nullptr && g_uri_get_host(uri) != nullptr && *g_uri_get_host(uri) != '\0';
    if (uri != nullptr) g_uri_unref(uri);
    // A relaxed parse of "https:/path" finds no host and is refused, as is one whose host is
    // empty.
    if (!has_host) return "it names no host";
    return std::nullopt;
}

// Shows `path`'s folder in the file manager (the handler of folders, whatever the path's
// folder turns out to be): only a folder is ever handed on.
Result reveal_in_folder(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    // "/home/u/file.txt" shows "/home/u". A path with no parent, such as "/", is shown itself.
    GFile* parent = g_file_get_parent(file);
    GFile* folder = parent ? parent : file;
    Result result("null");
    // The folder must already exist; otherwise the error names it in GLib's display form.
    if (g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
        gchar* name = g_file_get_parse_name(folder);
        result = std::unexpected(std::string(name) + " is not a folder");
        g_free(name);
    } else if (GAppInfo* manager = g_app_info_get_default_for_type("inode/directory", FALSE); manager == nullptr) {
        result = std::unexpected(std::string("no file manager is set up to show folders"));
    } else {
        // The list holds the folder without a reference of its own: the folder is released below,
        // through parent or file, and the list is freed without touching it.
        GList* files = g_list_append(nullptr, folder);
        GError* error = nullptr;
        if (!g_app_info_launch(manager, files, nullptr, &error)) {
            result = std::unexpected(std::string(error ? error->message : "cannot open the folder"));
            if (error) g_error_free(error);
        }
        g_list_free(files);
        g_object_unref(manager);
    }
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return result;
}

Result opener_command(GtkShell& shell, const std::string& cmd, const nlohmann::json& args) {
    if (cmd == "open_url") {
        auto url = text_arg(args, "url");
        if (!url) return missing("plugin:opener|open_url", "url");
        auto with = text_arg(args, "with");
        // The permission scope is checked first; url_fault only sees a URL the scope has already
        // allowed.
        if (auto allowed = config::check_open_url(shell.context().permissions, *url, with); !allowed)
            return std::unexpected(allowed.error());
        if (auto fault = url_fault(*url)) return std::unexpected("Not allowed to open url " + *url + ": " + *fault);
        // Only the system's default handler is used; a named program is not started.
        return open_uri(*url);
    }
    if (cmd == "reveal_item_in_dir") {
        // "paths" must be an array; an empty array answers null at once.
        if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
            return missing("plugin:opener|reveal_item_in_dir", "paths");
        // Entries that are not strings are skipped. The first failure ends the loop and is the
        // answer, so folders revealed before it stay open.
        for (const auto& p : args["paths"]) {
            if (!p.is_string()) continue;
            if (auto r = reveal_in_folder(p.get<std::string>()); !r) return r;
        }
        return "null";
    }
    return std::unexpected("plugin:opener|" + cmd + " is not available in this shell");
}

}  // namespace

void run_plugin_command(GtkShell& shell, WindowEntry& caller, const std::string& name, const nlohmann::json& args,
                        PageResponder respond) {
    // The name arrives as "plugin:" (seven characters), the plug-in, a bar and the command:
    // "plugin:window|set_title" has its bar at 13, giving plug-in "window" and command
    // "set_title". With no bar the rest of the name is the plug-in and the command is empty.
    const auto bar = name.find('|');
    const std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    const std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
    // Window, app, event and opener answer at once; the tray and dialog commands hand the
    // responder on and answer later.
    if (plugin == "window") return respond(window_command(shell, caller, cmd, args));
    if (plugin == "app") return respond(app_command(shell, cmd));
    if (plugin == "event") return respond(event_command(shell, cmd, args));
    if (plugin == "opener") return respond(opener_command(shell, cmd, args));
    if (plugin == "tray" && cmd == "get_by_id") {
        auto id = text_arg(args, "id");
        if (!id) return respond(missing(name, "id"));
        return answer_tray_icon_shown(shell, *id, std::move(respond));
    }
    if (plugin == "dialog") {
        if (cmd == "message" || cmd == "ask" || cmd == "confirm") return message_dialog(caller, cmd, args, std::move(respond));
        if (cmd == "open" || cmd == "save") return file_dialog(caller, cmd, args, std::move(respond));
    }
    // An unknown plug-in, a tray command other than get_by_id, and a dialog command other than the
    // five above all end here.
    respond(std::unexpected(name + " is not available in this shell"));
}

}  // namespace ostrel::platform::gtk
