// The tray icon on AppIndicator (StatusNotifier over D-Bus; a status icon where no host runs).

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

class GtkMenuItemHandle : public MenuItem {
public:
    GtkMenuItemHandle(std::string id, GtkWidget* item) : id_(std::move(id)), item_(item) { g_object_ref_sink(item_); }
    ~GtkMenuItemHandle() override { g_object_unref(item_); }
    const std::string& id() const override { return id_; }
    std::string label() const override {
        const gchar* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item_));
        return l ? l : "";
    }
    std::expected<void, std::string> set_label(std::string_view label) override {
        std::string text(label);
        if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr) ||
            text.find('\0') != std::string::npos)
            return std::unexpected(std::string("the label is not valid UTF-8 text"));
        gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
        return {};
    }
    GtkWidget* widget() const { return item_; }

private:
    std::string id_;
    GtkWidget* item_;
};

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_menu_event;
    std::vector<std::shared_ptr<MenuItem>> items;
    ~Tray() {
        if (indicator) g_object_unref(indicator);
        if (menu) g_object_unref(menu);
    }
};

struct ActivateData {
    Tray* tray;
    std::string id;
};

// Installs the icon as a PNG under the user's own icon folder ($XDG_DATA_HOME/icons, where icon
// themes and tray hosts look), named after the application, and answers its name. The tray
// library then needs no icon folder of its own: such a folder would have to be one nobody else
// can take, and the library's walk of the theme's search path for it reads past the end of the
// list (its loop stops only at a non-null entry beyond the list's terminator).
std::expected<std::string, std::string> install_tray_icon(const std::string& name, const TraySpec& spec) {
    if (spec.width == 0 || spec.height == 0 || spec.rgba.size() != std::size_t(spec.width) * spec.height * 4)
        return std::unexpected(std::string("the tray icon has no pixels"));
    const auto folder = std::filesystem::path(g_get_user_data_dir()) / "icons" / "hicolor" /
                        (std::to_string(spec.width) + "x" + std::to_string(spec.height)) / "apps";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(spec.width), static_cast<int>(spec.height),
                                                 static_cast<int>(spec.width * 4), nullptr, nullptr);
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = error ? error->message : "cannot encode the tray icon";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    // The icon is the same on every start: it is written (and synced) only when it is not there yet.
    const auto file = folder / (name + ".png");
    const std::string_view bytes(png, size);
    auto present = read_regular_file(file, size + 1);
    if (present && *present == bytes) {
        g_free(png);
        return name;
    }
    std::expected<void, std::string> written = create_folders(folder);
    if (written) written = write_file_atomic(file, bytes, 0644);
    g_free(png);
    if (!written) return std::unexpected("cannot install the tray icon: " + written.error());
    gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
    return name;
}

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> make_menu_item(std::string id, std::string label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (item == nullptr) return std::unexpected(std::string("cannot create a menu item"));
    gtk_widget_set_sensitive(item, TRUE);
    return std::make_shared<GtkMenuItemHandle>(std::move(id), item);
}

std::expected<std::shared_ptr<void>, std::string> make_tray(GtkShell& shell, TraySpec spec) {
    auto tray = std::make_shared<Tray>();
    tray->on_menu_event = std::move(spec.on_menu_event);
    tray->items = spec.menu;
    const std::string& id = shell.context().config.identifier;
    auto icon_name = install_tray_icon(id, spec);
    if (!icon_name) return std::unexpected(icon_name.error());

    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    GtkWidget* first = nullptr;
    for (const auto& item : spec.menu) {
        auto* handle = dynamic_cast<GtkMenuItemHandle*>(item.get());
        if (handle == nullptr) return std::unexpected(std::string("a menu item of another shell"));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), handle->widget());
        if (first == nullptr) first = handle->widget();
        g_signal_connect_data(
            handle->widget(), "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                auto* a = static_cast<ActivateData*>(d);
                if (a->tray->on_menu_event) a->tray->on_menu_event(a->id);
            }),
            new ActivateData{tray.get(), handle->id()},
            [](gpointer d, GClosure*) { delete static_cast<ActivateData*>(d); }, GConnectFlags(0));
    }
    gtk_widget_show_all(tray->menu);

    tray->indicator = app_indicator_new(id.c_str(), icon_name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray->indicator == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    // Tray hosts open the menu on a left click and give the application no click of its own;
    // a middle click activates the first item ("Show").
    if (first != nullptr) app_indicator_set_secondary_activate_target(tray->indicator, first);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::static_pointer_cast<void>(tray);
}

std::expected<std::shared_ptr<MenuItem>, std::string> GtkShell::create_menu_item(std::string id, std::string label) {
    return on_main([&] { return make_menu_item(std::move(id), std::move(label)); });
}

std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto tray = make_tray(*this, std::move(spec));
        if (!tray) return std::unexpected(tray.error());
        keep_alive_.push_back(*tray);
        return {};
    });
}

}  // namespace ostrel::platform::gtk
