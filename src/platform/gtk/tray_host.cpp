// Whether a tray host shows the program's tray icon, for the page's "plugin:tray|get_by_id":
// a StatusNotifier host registered with the session's watcher shows it, and where no watcher
// runs, an XEmbed system tray on the screen shows AppIndicator's fallback icon. With neither,
// a hidden window could not be brought back, and the page minimises it instead; likewise when
// the icon itself could not be made.

#include <gdk/gdkx.h>

#include "models/json_value.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

// The shell makes one tray icon; the page knows it by this id.
constexpr std::string_view kTrayId = "main";

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

void on_watcher_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageResponder> respond(static_cast<PageResponder*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool registered = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
        if (value != nullptr) g_variant_unref(value);
        g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);  // no watcher on the bus: no host
    (*respond)(registered ? models::json_string(kTrayId) : std::string("null"));
}

}  // namespace

void answer_tray_icon_shown(const GtkShell& shell, const std::string& id, PageResponder respond) {
    // No icon was made (start-up goes on without one): no host can show it.
    if (id != kTrayId || !shell.has_tray()) return respond("null");
    if (xembed_tray_present()) return respond(models::json_string(kTrayId));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return respond("null");
    g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_watcher_answer,
                           new PageResponder(std::move(respond)));
    g_object_unref(bus);
}

}  // namespace ostrel::platform::gtk
